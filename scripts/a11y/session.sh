#!/usr/bin/env bash
# Runs a driver (drive.py by default) that starts the given program in a real X window
# (Xvfb with openbox) with the accessibility bus, in a D-Bus session of its own, and drives
# and checks it over AT-SPI and the X tools. The driver finds the program in KVARNEL_PROGRAM,
# a folder of its own (also the program's home) in KVARNEL_WORK, the screen's size in
# KVARNEL_SCREEN.
#   scripts/a11y/session.sh [--screen WIDTHxHEIGHT] PROGRAM [DRIVER.py]
# Exits 77 (skipped) when the tools are not installed (scripts/a11y-smoke installs them).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../common.sh"
screen=1280x960
if [ "${1:-}" = "--screen" ]; then
  screen="$2"
  shift 2
fi
program="$1"
driver="${2:-$here/drive.py}"

if [ -z "${KVARNEL_IN_SESSION:-}" ]; then
  for tool in Xvfb openbox xdotool xprop xwininfo dbus-run-session /usr/libexec/at-spi-bus-launcher; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "skipped: $tool is not installed"
      exit 77
    fi
  done
  if ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
    echo "skipped: python3-pyatspi is not installed"
    exit 77
  fi
  exec env KVARNEL_IN_SESSION=1 dbus-run-session -- "$0" --screen "$screen" "$program" "$driver"
fi

work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
read -r number <"$work/displayfd"
export DISPLAY=":$number" XDG_RUNTIME_DIR="$work" HOME="$work"
unset QT_QPA_PLATFORM
openbox >"$work/wm.log" 2>&1 &
wait_for_window_manager
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/atspi.log" 2>&1 &
status=0
KVARNEL_PROGRAM="$program" KVARNEL_WORK="$work" KVARNEL_SCREEN="$screen" /usr/bin/python3 "$driver" || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 77 ] && [ -s "$work/app.log" ]; then
  echo "The program's output:"
  cat "$work/app.log"
fi
exit "$status"
