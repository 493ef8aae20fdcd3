#!/usr/bin/env bash
# Runs the given program in a real X window (Xvfb with openbox) with the accessibility bus,
# in a D-Bus session of its own, and drives it over AT-SPI with drive.py.
#   scripts/a11y/session.sh PROGRAM
# Exits 77 (skipped) when the tools are not installed (scripts/a11y-smoke installs them).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../common.sh"
program="$1"

if [ -z "${KVARNEL_IN_SESSION:-}" ]; then
  for tool in Xvfb openbox xdotool xprop dbus-run-session /usr/libexec/at-spi-bus-launcher; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "skipped: $tool is not installed"
      exit 77
    fi
  done
  if ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
    echo "skipped: python3-pyatspi is not installed"
    exit 77
  fi
  exec env KVARNEL_IN_SESSION=1 dbus-run-session -- "$0" "$@"
fi

work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x960x24 -nolisten tcp 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
read -r number <"$work/displayfd"
export DISPLAY=":$number" XDG_RUNTIME_DIR="$work" HOME="$work"
unset QT_QPA_PLATFORM
openbox >"$work/wm.log" 2>&1 &
wait_for_window_manager
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/atspi.log" 2>&1 &
printf 'alpha cat\r\nbeta\r\n' >"$work/doc.txt"
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$program" >"$work/app.log" 2>&1 &
KVARNEL_SMOKE_FILE="$work/doc.txt" /usr/bin/python3 "$here/drive.py"
