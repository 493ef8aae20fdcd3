# Shared by the scripts: installs the system packages the build needs and builds.
# shellcheck shell=bash
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# What building and running the program need, from Debian's packages.
BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  fonts-dejavu-core fonts-liberation fontconfig
)
# The Debian package (scripts/package): Debian's own build tools, and lintian.
PACKAGE_PACKAGES=(dpkg-dev debhelper build-essential lintian)
# What the test suite needs besides: GoogleTest, and the tools its packaging tests run (the
# package is built and then installed into a fresh system made by debootstrap).
TEST_PACKAGES=(libgtest-dev desktop-file-utils appstream file "${PACKAGE_PACKAGES[@]}" debootstrap)
# A real X window with a window manager (scripts/screenshot, scripts/a11y-smoke, the suite's
# real-window tests).
X_PACKAGES=(xvfb xauth x11-utils x11-xkb-utils imagemagick openbox xdotool wmctrl)
# The accessibility bus and a client of it (scripts/a11y-smoke, and the suite's a11y.smoke).
A11Y_PACKAGES=(at-spi2-core python3-pyatspi dbus-x11)
# What CI checks besides: the format of the sources (clang-format of one major version, since
# each writes a little differently) and clang-tidy's checks (.clang-tidy).
CLANG_TOOLS_VERSION=14
CI_PACKAGES=("clang-format-$CLANG_TOOLS_VERSION" "clang-tidy-$CLANG_TOOLS_VERSION" git)
# What packaging/render-icons.sh needs: ImageMagick with its SVG reader.
ICON_PACKAGES=(imagemagick libmagickcore-6.q16-6-extra)
# The fuzzing targets (scripts/fuzz), which the test tree builds.
FUZZ_PACKAGES=(clang libclang-rt-dev libgtest-dev)
# What scripts/bench needs besides: the tools the filter is measured against.
BENCH_PACKAGES=(ripgrep grep)

# Waits (up to 10 s) until a window manager manages the X screen of $DISPLAY: a window mapped
# before that stays unframed and is never made active.
wait_for_window_manager() {
  local _
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    sleep 0.1
  done
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# Installs those of the given packages that are missing; does nothing when all are there.
# Without root and without sudo it says what to run and stops.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    installed "$p" || missing+=("$p")
  done
  [ "${#missing[@]}" -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null 2>&1; then
    {
      echo "$0 needs Debian packages that are not installed: ${missing[*]}"
      echo "Installing them takes root, and there is no sudo here. Run $0 as root, or have root run:"
      echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
    } >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # New fonts into the system's font cache: where it is older than the fonts, fontconfig keeps
  # a cache of its own in every user's home instead.
  if command -v fc-cache >/dev/null 2>&1; then as_root fc-cache -s; fi
}

# Configures and builds the tree in build directory $1 with extra CMake options. A tree
# configured before is configured again (quickly), so that it finds what was installed
# since: the test suite is built where GoogleTest is installed (scripts/test asks for it).
# The build type and the warnings as errors are given every time, before the options of the
# call, which may change them: CMake keeps an option in the tree's cache, so a run on CI
# (-DKVARNEL_WERROR=ON) would otherwise leave every later run of the same tree with it.
build_tree() {
  local dir="$1"
  shift
  local tests=-DKVARNEL_BUILD_TESTS=OFF
  if installed libgtest-dev; then tests=-DKVARNEL_BUILD_TESTS=ON; fi
  local defaults=(-DCMAKE_BUILD_TYPE=Release -DKVARNEL_WERROR=OFF "$tests")
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "${defaults[@]}" "$@"
  else
    cmake -S "$ROOT" -B "$dir" "${defaults[@]}" "$@" >/dev/null
  fi
  cmake --build "$dir" --parallel "$(nproc)" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
}
