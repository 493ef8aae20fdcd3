# Shared by the scripts: installs the system packages the build needs and builds.
# shellcheck shell=bash
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# What building and running the program need, from Debian's packages.
BUILD_PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  fonts-dejavu-core fonts-liberation
)
# What the test suite needs besides: GoogleTest, and the tools its packaging tests run.
TEST_PACKAGES=(libgtest-dev desktop-file-utils appstream dpkg-dev file)
# A real X window with a window manager (scripts/screenshot, scripts/a11y-smoke, the suite's
# real-window tests).
X_PACKAGES=(xvfb xauth x11-utils x11-xkb-utils imagemagick openbox xdotool wmctrl)
# The accessibility bus and a client of it (scripts/a11y-smoke, and the suite's a11y.smoke).
A11Y_PACKAGES=(at-spi2-core python3-pyatspi dbus-x11)
# What CI checks besides: the format of the sources.
CI_PACKAGES=(clang-format git)
# The fuzzing targets (scripts/fuzz), which the test tree builds.
FUZZ_PACKAGES=(clang libclang-rt-dev libgtest-dev)
# The Debian package (scripts/package): dpkg-shlibdeps and the file checks.
PACKAGE_PACKAGES=(dpkg-dev file)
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

# Installs those of the given packages that are missing; does nothing when all are there.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Configures and builds the tree in build directory $1 with extra CMake options. A tree
# configured before is configured again (quickly), so that it finds what was installed
# since: the test suite is built once GoogleTest is there.
build_tree() {
  local dir="$1"
  shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
  else
    cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
  fi
  cmake --build "$dir" --parallel "$(nproc)" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
}
