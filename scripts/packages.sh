# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts. ensure_packages installs the Debian packages it is
# given that are missing: as root, or through sudo where there is sudo;
# otherwise it says in one line what to run as root and fails. With
# $package_log set, apt's output goes there instead of the terminal.
ensure_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    local as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "Missing packages, and installing them needs root; as root run:" \
                "apt-get install ${missing[*]}" >&2
            return 1
        fi
        as_root=(sudo)
    fi
    echo "Installing: ${missing[*]}${as_root[*]:+ (through sudo)}"
    local log=${package_log:-/dev/stdout}
    if ! { "${as_root[@]}" apt-get update &&
        "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"; } \
        >>"$log" 2>&1; then
        local where=
        [ -z "${package_log:-}" ] || where="; the output of apt is in $package_log"
        echo "Installing the packages failed$where" >&2
        return 1
    fi
}

# What building the library, the program and the broker needs (scdoc makes
# the manual pages).
build_packages=(cmake ninja-build g++ pkg-config libsodium-dev libboost-dev libtss2-dev scdoc)

# What building and testing on Linux needs (strace: the cli suite stops and
# fails chosen system calls with it; python3: its json module reads the
# program's --json output; zsh: the zsh completion's check).
linux_packages=("${build_packages[@]}" libgtest-dev libbenchmark-dev binutils util-linux strace
    python3 zsh)

# What making and checking the Debian packages needs besides: dpkg-shlibdeps
# (dpkg-dev), file (CPack's scan for shared libraries), lintian, man-db for
# `man corvane`, and systemd for systemd-analyze, which checks the units.
package_check_packages=(dpkg-dev file lintian man-db systemd)

# What scripts/container-check needs: a tree to run (debootstrap), podman
# with runc, and systemd-nspawn.
container_check_packages=(debootstrap podman runc systemd-container)
