# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts. ensure_packages installs the Debian packages it is
# given that are missing: as root, or through sudo where there is sudo;
# otherwise it says in one line what to run as root and fails. apt's output
# is appended to the file $package_log; without it, only its end is shown,
# and only when the install fails.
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
    # apt's output is appended to the log; without one it is kept aside and
    # its end shown if the install fails. (Never >>/dev/stdout: that opens a
    # file that standard output goes to a second time and writes over it.)
    local log=${package_log:-} own_log=
    if [ -z "$log" ]; then
        own_log=$(mktemp)
        log=$own_log
    fi
    local status=0
    { "${as_root[@]}" apt-get update &&
        "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"; } \
        >>"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        local where="; the output of apt is in $log"
        if [ -n "$own_log" ]; then
            tail -n 20 "$own_log" | sed 's/^/    /' >&2
            where=
        fi
        echo "Installing the packages failed$where" >&2
    fi
    [ -z "$own_log" ] || rm -f "$own_log"
    return "$status"
}

# What building the library, the program and the broker needs (scdoc makes
# the manual pages).
build_packages=(cmake ninja-build g++ pkg-config libsodium-dev libboost-dev libtss2-dev scdoc)

# What building and testing on Linux needs (strace: the cli suite stops and
# fails chosen system calls with it; python3: its json module reads the
# program's --json output; zsh: the zsh completion's check; uidmap: newuidmap,
# for an account's rootless namespace that the broker must count as the
# account).
linux_packages=("${build_packages[@]}" libgtest-dev libbenchmark-dev binutils util-linux strace
    python3 zsh uidmap)

# What making and checking the Debian packages needs besides: dpkg-shlibdeps
# (dpkg-dev), file (CPack's scan for shared libraries), lintian, man-db for
# `man corvane`, and systemd for systemd-analyze, which checks the units.
package_check_packages=(dpkg-dev file lintian man-db systemd)

# What scripts/container-check needs: a tree to run (debootstrap), podman
# with runc, systemd-nspawn, and newuidmap for rootless podman.
container_check_packages=(debootstrap podman runc systemd-container uidmap)

# The Debian releases CI proves, newest first, and how README.md names them.
debian_releases=(trixie bookworm)
debian_release_name() {  # debian_release_name CODENAME: "Debian 13", say
    case $1 in
        trixie) echo "Debian 13" ;;
        bookworm) echo "Debian 12" ;;
        *) echo "Debian $1" ;;
    esac
}

# The archive's addresses that apt on this machine is configured with, for
# another release: each Debian suite of this machine's release (RELEASE,
# RELEASE-updates, RELEASE-security) as the same suite of CODENAME, one
# "SUITE URI" a line. Fails when apt here lists none.
# usage: debian_archive CODENAME
debian_archive() {
    local target=$1 here
    here=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [ -n "$here" ] || { echo "this machine's /etc/os-release names no release" >&2; return 1; }
    apt-get indextargets --format '$(RELEASE) $(REPO_URI)' 'Identifier: Packages' |
        awk -v here="$here" -v target="$target" '
            $1 == here || $1 == here "-updates" || $1 == here "-security" {
                suite = target substr($1, length(here) + 1)
                if (!seen[suite]++) { print suite, $2; found = 1 }
            }
            END { exit !found }' || {
        echo "apt on this machine lists no Debian archive for $here, so none for $target" >&2
        return 1
    }
}
