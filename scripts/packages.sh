# Sourced by the scripts: installs the Debian packages it is given that are
# missing, through sudo unless running as root.
ensure_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    echo "Installing: ${missing[*]}"
    local as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    "${as_root[@]}" apt-get update
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

# What building and testing on Linux needs (scdoc makes the manual page).
linux_packages=(cmake ninja-build g++ pkg-config libsodium-dev libboost-dev libgtest-dev
                libtss2-dev
                libbenchmark-dev binutils util-linux scdoc)

# What making and checking the Debian packages needs besides: dpkg-shlibdeps
# (dpkg-dev), file (CPack's scan for shared libraries), lintian, man-db for
# `man corvane`, and systemd for systemd-analyze, which checks the units.
package_check_packages=(dpkg-dev file lintian man-db systemd)
