#!/usr/bin/env bash
# Runs a program in a real X window (Xvfb) with the accessibility bus, in a D-Bus session
# of its own, while a screen reader's listener (listen.py) receives the text events and
# asks what a screen reader asks; the program's output is this script's. With --alone the
# same window runs with no assistive technology.
#   scripts/a11y/listening.sh [--alone] PROGRAM [ARGUMENTS...]
# Exits 77 (skipped) when the tools are not installed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
alone=""
if [ "${1:-}" = "--alone" ]; then
  alone=1
  shift
fi

if [ -z "${KVARNEL_IN_SESSION:-}" ]; then
  for tool in Xvfb dbus-run-session /usr/libexec/at-spi-bus-launcher; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "skipped: $tool is not installed" >&2
      exit 77
    fi
  done
  if ! /usr/bin/python3 -c 'import pyatspi' 2>/dev/null; then
    echo "skipped: python3-pyatspi is not installed" >&2
    exit 77
  fi
  exec env KVARNEL_IN_SESSION=1 dbus-run-session -- "$0" ${alone:+--alone} "$@"
fi

work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
read -r number <"$work/displayfd"
export DISPLAY=":$number" XDG_RUNTIME_DIR="$work"
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/atspi.log" 2>&1 &
if [ -n "$alone" ]; then
  QT_QPA_PLATFORM=xcb "$@"
  exit
fi
/usr/bin/python3 "$here/listen.py" "$work/ready" >"$work/listener.log" 2>&1 &
for _ in $(seq 100); do
  [ -s "$work/ready" ] && break
  sleep 0.1
done
if [ ! -s "$work/ready" ]; then
  echo "the listener did not start: $(cat "$work/listener.log")" >&2
  exit 1
fi
QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$@"
