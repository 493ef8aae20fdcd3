#!/usr/bin/env bash
# Installs the built package into a fresh Debian 12 system and starts the program there, as a
# user would on a machine that has nothing else: a `debootstrap --variant=minbase` root (made
# once, from the Debian mirror this machine's apt uses, and kept in CACHE), copied afresh for
# every run, where apt installs the package with its dependencies and no recommended packages.
# The program runs in that root (chroot) on an X server and an accessibility bus of this
# machine (Xvfb with openbox; both are reached through abstract sockets, so the root needs no
# mounts of this machine's folders), and caption_fits.py checks that the processing panel's
# caption fits its label. Every line the program writes to its output fails the check, and
# so does anything it leaves in its home folder.
#   fresh-system.sh PACKAGE_DIR CACHE
# Exits 77 (skipped), saying why, without root, without the tools, or without the mirror.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../../scripts/common.sh"
packages="$1"
cache="$2"
readonly SUITE=bookworm

skip() {
  echo "skipped: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || skip "making and entering a root file system (debootstrap, chroot) needs root"
for tool in debootstrap wget chroot Xvfb openbox xprop import dbus-daemon; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/test installs it)"
done
chroot / /bin/true 2>/dev/null || skip "chroot is not permitted here (a container without CAP_SYS_CHROOT)"
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || skip "python3-pyatspi is not installed (scripts/test installs it)"
atspi_config=/usr/share/defaults/at-spi2/accessibility.conf
[ -f "$atspi_config" ] || skip "at-spi2-core is not installed (scripts/test installs it)"
debs=("$packages"/kvarnel_*.deb)
[ -f "${debs[0]}" ] || skip "no package was built in $packages"
deb="${debs[0]}"

# The Debian mirror this machine's apt takes the suite from, deb.debian.org when none names it.
debian_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -e 's/\[[^]]*\]//' "$f" | awk -v suite="$SUITE" '$1 == "deb" && $3 == suite { print $2; exit }'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$SUITE" '
      function check() { if (found && uri != "") { print uri; exit } found = 0; uri = "" }
      /^[ \t]*$/ { check(); next }
      $1 == "URIs:" { uri = $2 }
      $1 == "Suites:" { for (i = 2; i <= NF; i++) if ($i == suite) found = 1 }
      END { check() }
    ' "$f"
  done
  echo http://deb.debian.org/debian
}
mirror="$(debian_mirror | sed -n 1p)"
mirror="${mirror%/}"
wget -q -T 20 -t 2 -O /dev/null "$mirror/dists/$SUITE/Release" ||
  skip "the Debian mirror $mirror cannot be reached (it holds the packages of the fresh system)"

# A download that failed half-way is a fault of the network, not of the package.
skip_when_offline() {
  if grep -qE "Failed to fetch|Couldn't download|Failed getting release|Temporary failure resolving|Could not resolve" "$1"; then
    skip "a download from $mirror failed:"$'\n'"$(grep -E "Failed|Couldn't|resolv" "$1" | head -n 5)"
  fi
}

mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"
minbase="$cache/$SUITE-minbase"
if [ ! -x "$minbase/usr/bin/apt-get" ]; then
  echo "Making a fresh $SUITE root from $mirror (once; kept in $minbase)"
  rm -rf --one-file-system "$minbase.partial"
  if ! debootstrap --variant=minbase "$SUITE" "$minbase.partial" "$mirror" >"$cache/debootstrap.log" 2>&1; then
    skip_when_offline "$cache/debootstrap.log"
    fail "debootstrap failed:"$'\n'"$(tail -n 20 "$cache/debootstrap.log")"
  fi
  mv "$minbase.partial" "$minbase"
fi

run="$cache/run"
work="$(mktemp -d)"
cleanup() {
  local pid
  for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if mountpoint -q "$run/proc"; then umount -l "$run/proc"; fi
  rm -rf --one-file-system "$run" "$work"
}
trap cleanup EXIT
if [ -d "$run" ] && mountpoint -q "$run/proc"; then umount -l "$run/proc"; fi
rm -rf --one-file-system "$run"
cp -a "$minbase" "$run"
cp /etc/resolv.conf "$run/etc/resolv.conf"
mount -t proc proc "$run/proc" 2>/dev/null || echo "note: /proc could not be mounted in the root"
in_root() {
  chroot "$run" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    ${http_proxy:+http_proxy="$http_proxy"} ${https_proxy:+https_proxy="$https_proxy"} "$@"
}

# apt's downloads are kept in the cache too, so that a later run fetches only what changed.
mkdir -p "$cache/archives"
find "$cache/archives" -name '*.deb' -exec cp -t "$run/var/cache/apt/archives/" {} +
cp "$deb" "$run/tmp/"
echo "Installing $(basename "$deb") into the fresh root"
if ! { in_root apt-get update -q && in_root env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")"; } >"$work/apt.log" 2>&1; then
  skip_when_offline "$work/apt.log"
  fail "apt could not install the package in a fresh root:"$'\n'"$(tail -n 20 "$work/apt.log")"
fi
find "$run/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -exec cp -n -t "$cache/archives/" {} +
in_root dpkg-query -W -f='${Package} ${Version}\n' kvarnel


# The X server and the accessibility bus, on this machine.
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
read -r number <"$work/displayfd"
export DISPLAY=":$number" XDG_RUNTIME_DIR="$work" HOME="$work"
unset QT_QPA_PLATFORM
openbox >"$work/wm.log" 2>&1 &
wait_for_window_manager
# A session bus and an accessibility bus of their own, on abstract sockets, which the root
# reaches without a mount; a11y_bus.py names the second on the first. Their addresses are
# known before they start, so that the accessibility registry, which the second bus starts
# when it is first asked for, finds both.
export DBUS_SESSION_BUS_ADDRESS="unix:abstract=/tmp/kvarnel-session-$$"
export AT_SPI_BUS_ADDRESS="unix:abstract=/tmp/kvarnel-a11y-$$"
start_bus() { # address, name, then dbus-daemon's options
  local address="$1" name="$2"
  shift 2
  dbus-daemon --nofork --address="$address" --print-address=4 "$@" 4>"$work/$name.address" >"$work/$name.log" 2>&1 &
  for _ in $(seq 100); do
    [ -s "$work/$name.address" ] && return 0
    sleep 0.1
  done
  fail "the $name bus did not start:"$'\n'"$(cat "$work/$name.log")"
}
start_bus "$DBUS_SESSION_BUS_ADDRESS" session --session
start_bus "$AT_SPI_BUS_ADDRESS" accessibility --config-file="$atspi_config"
mkfifo "$work/a11y.ready"
/usr/bin/python3 "$here/a11y_bus.py" "$AT_SPI_BUS_ADDRESS" >"$work/a11y.ready" &
read -r _ <"$work/a11y.ready" || fail "org.a11y.Bus could not be named on the session bus"

# The program, in the fresh root, as its launcher entry starts it, with an empty home folder
# that must stay empty.
mkdir -p -m 700 "$run/run/user/0" "$run/home/user"
chroot "$run" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/user LANG=C.UTF-8 DISPLAY="$DISPLAY" \
  XDG_RUNTIME_DIR=/run/user/0 DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
  kvarnel >"$work/app.log" 2>&1 &
app=$!
status=0
rm -f "$cache/caption-failure.png"
/usr/bin/python3 "$here/caption_fits.py" "$cache/caption-failure.png" || status=$?
kill "$app" 2>/dev/null || true
wait "$app" 2>/dev/null || true
written="$(cd "$run/home/user" && find . -mindepth 1 | sed 's|^\./||')"
if [ -n "$written" ]; then
  echo "FAIL: the program left files in the home folder of the fresh system:"$'\n'"$written" >&2
  status=1
fi
if [ -s "$work/app.log" ]; then
  echo "FAIL: the program wrote to its output in the fresh system:" >&2
  cat "$work/app.log" >&2
  status=1
fi
exit "$status"
