# Shared by scripts/run and scripts/test: the packages a build and its tests
# need, installed on Debian when missing, and the build itself.

KORVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_PACKAGES="cmake ninja-build g++ ccache python3 libgtest-dev"
# The test runner, and the machine's own programs that tests use as peers;
# each group on a line of its own.
TEST_PACKAGES="python3-pytest python3-pytest-xdist python3-pexpect python3-pyte"
TEST_PACKAGES+=" util-linux bsdextrautils bzip2 openssl coreutils binutils"
TEST_PACKAGES+=" qemu-system-x86"
TEST_PACKAGES+=" e2fsprogs dosfstools btrfs-progs xfsprogs exfatprogs ntfs-3g squashfs-tools"
TEST_PACKAGES+=" genisoimage f2fs-tools"
TEST_PACKAGES+=" xxd sharutils ncal"
TEST_PACKAGES+=" autoconf automake dash make"
TEST_PACKAGES+=" diffutils patch sed"
TEST_PACKAGES+=" gawk mawk"
TEST_PACKAGES+=" ed bc"
TEST_PACKAGES+=" cpio xz-utils"
TEST_PACKAGES+=" lzop"
TEST_PACKAGES+=" zip unzip"
TEST_PACKAGES+=" procps"
TEST_PACKAGES+=" rpm"
TEST_PACKAGES+=" curl python3-pyftpdlib vsftpd tftpd-hpa tftp-hpa"
TEST_PACKAGES+=" lighttpd apache2-utils chromium"
TEST_PACKAGES+=" iproute2 net-tools"
TEST_PACKAGES+=" dnsmasq-base"
TEST_PACKAGES+=" python3-aiosmtpd"
TEST_PACKAGES+=" netcat-openbsd"
TEST_PACKAGES+=" bind9-dnsutils chrony isc-dhcp-client"
TEST_PACKAGES+=" fdisk mtools kmod"
TEST_PACKAGES+=" strace"

# Says what a set-up step is doing, on standard error.
say() {
    echo "korvane: $*" >&2
}

# Installs the named Debian packages that are not installed yet.
ensure_packages() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if ! command -v apt-get >/dev/null; then
        say "please install: ${missing[*]}"
        return 1
    fi
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    say "updating the package lists"
    if ! $sudo apt-get update -qq >/dev/null; then
        say "apt-get update failed"
        return 1
    fi
    say "installing ${missing[*]}"
    # Peers such as chrony, vsftpd and lighttpd are daemons: none may start
    # on this machine as it is installed (chronyd would set its clock).
    local policy=/usr/sbin/policy-rc.d made_policy=""
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null &&
            $sudo chmod 755 "$policy" && made_policy=1
    fi
    local status=0
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null || status=$?
    [ -z "$made_policy" ] || $sudo rm -f "$policy"
    if [ "$status" -ne 0 ]; then
        say "could not install: ${missing[*]}"
        return 1
    fi
}

# Configures and builds a preset (release or sanitize); extra arguments go to
# cmake. On a terminal the build shows its progress; elsewhere it is quiet
# unless it fails, and then its output says why.
build_preset() {
    local preset=$1
    shift
    local dir=$KORVANE_ROOT/build
    [ "$preset" = release ] || dir=$KORVANE_ROOT/build-$preset
    export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
    if [ ! -f "$dir/build.ninja" ] || [ $# -gt 0 ]; then
        say "configuring the $preset build in ${dir#"$KORVANE_ROOT"/}"
        if ! (cd "$KORVANE_ROOT" && cmake --preset "$preset" "$@" >/dev/null); then
            say "configuring the $preset build failed"
            return 1
        fi
    fi
    if cmake --build "$dir" -- -n 2>/dev/null | grep -q '^ninja: no work to do'; then
        return 0
    fi
    say "building ${dir#"$KORVANE_ROOT"/}/korvane"
    local jobs=${KORVANE_JOBS:-3}
    if [ -t 2 ]; then
        cmake --build "$dir" -j "$jobs" >&2 || { say "the $preset build failed"; return 1; }
        return 0
    fi
    local log
    if ! log=$(cmake --build "$dir" -j "$jobs" 2>&1); then
        printf '%s\n' "$log" >&2
        say "the $preset build failed"
        return 1
    fi
}

# Prints the newest kernel image unpacked below a guest cache, or nothing.
guest_kernel_image() {
    local candidate found=""
    for candidate in "$1"/root/boot/vmlinuz-*; do
        [ -f "$candidate" ] && found=$candidate
    done
    [ -z "$found" ] || printf '%s\n' "$found"
}

# Unpacks the distribution's stock kernel (the package that linux-image-amd64
# depends on, downloaded alone) into a cache for the test guests, and exports
# its folder as KORVANE_GUEST_KERNEL. Nothing is installed on this machine.
ensure_guest_kernel() {
    local cache=${KORVANE_GUEST_CACHE:-$HOME/.cache/korvane/guest}
    if [ -z "$(guest_kernel_image "$cache")" ]; then
        fetch_guest_kernel "$cache" || return 1
    fi
    export KORVANE_GUEST_KERNEL=$cache/root
}

# Downloads the kernel package and unpacks it into CACHE/root.
fetch_guest_kernel() {
    local cache=$1 package download
    if ! command -v apt-get >/dev/null; then
        say "no apt-get to fetch a kernel for the test guests; their tests are skipped"
        return 0
    fi
    package=$(apt-cache depends linux-image-amd64 2>/dev/null |
        awk '/Depends: linux-image-/ {print $2; exit}') || true
    if [ -z "$package" ]; then
        say "updating the package lists to find the guest kernel"
        apt-get update -qq >/dev/null || { say "apt-get update failed"; return 1; }
        package=$(apt-cache depends linux-image-amd64 2>/dev/null |
            awk '/Depends: linux-image-/ {print $2; exit}') || true
    fi
    if [ -z "$package" ]; then
        say "no package provides linux-image-amd64, so there is no guest kernel"
        return 1
    fi
    say "fetching $package for the test guests into $cache"
    download=$(mktemp -d)
    # As root the package client would hand the download to its own user,
    # who may not write into this private folder, and warn about it.
    local as_root=()
    [ "$(id -u)" -ne 0 ] || as_root=(-o APT::Sandbox::User=root)
    if ! (cd "$download" && apt-get download -qq "${as_root[@]}" "$package" >/dev/null); then
        rm -rf "$download"
        say "downloading $package failed"
        return 1
    fi
    rm -rf "$cache/root" && mkdir -p "$cache/root"
    if ! dpkg-deb -x "$download"/*.deb "$cache/root"; then
        rm -rf "$download"
        say "unpacking $package failed"
        return 1
    fi
    rm -rf "$download"
    if [ -z "$(guest_kernel_image "$cache")" ]; then
        say "$package holds no kernel image below /boot"
        return 1
    fi
}
