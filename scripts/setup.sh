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

# Installs the named Debian packages that are not installed yet.
ensure_packages() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if ! command -v apt-get >/dev/null; then
        echo "korvane: please install: ${missing[*]}" >&2
        return 1
    fi
    echo "korvane: installing ${missing[*]}" >&2
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq >/dev/null &&
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
}

# Configures and builds a preset (release or sanitize); extra arguments go to cmake.
build_preset() {
    local preset=$1
    shift
    local dir=$KORVANE_ROOT/build
    [ "$preset" = release ] || dir=$KORVANE_ROOT/build-$preset
    export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
    (cd "$KORVANE_ROOT" &&
        { [ -f "$dir/build.ninja" ] && [ $# -eq 0 ] || cmake --preset "$preset" "$@" >/dev/null; } &&
        cmake --build "$dir" -j "${KORVANE_JOBS:-3}")
}

# Unpacks the distribution's stock kernel (the package that linux-image-amd64
# depends on, downloaded alone) into a cache for the test guests, and exports
# its folder as KORVANE_GUEST_KERNEL. Nothing is installed on this machine.
ensure_guest_kernel() {
    local cache=${KORVANE_GUEST_CACHE:-$HOME/.cache/korvane/guest}
    local kernel
    kernel=$(ls "$cache"/root/boot/vmlinuz-* 2>/dev/null | head -n 1)
    if [ -z "$kernel" ]; then
        command -v apt-get >/dev/null || return 0
        local package
        package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}')
        if [ -z "$package" ]; then
            apt-get update -qq >/dev/null
            package=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/ {print $2; exit}')
        fi
        echo "korvane: fetching $package for the test guests" >&2
        local download
        download=$(mktemp -d)
        (cd "$download" && apt-get download -qq "$package" 2>/dev/null) &&
            rm -rf "$cache/root" && mkdir -p "$cache/root" &&
            dpkg-deb -x "$download"/*.deb "$cache/root"
        rm -rf "$download"
        kernel=$(ls "$cache"/root/boot/vmlinuz-* 2>/dev/null | head -n 1)
    fi
    [ -z "$kernel" ] || export KORVANE_GUEST_KERNEL=$cache/root
}
