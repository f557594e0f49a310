# Shared by scripts/run and scripts/test: the packages a build and its tests
# need, installed on Debian when missing, and the build itself.

KORVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_PACKAGES="cmake ninja-build g++ ccache python3 libgtest-dev"
TEST_PACKAGES="python3-pytest python3-pytest-xdist python3-pexpect python3-pyte util-linux
    bsdextrautils bzip2 openssl coreutils cpio xz-utils"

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
