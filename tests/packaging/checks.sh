#!/usr/bin/env bash
# The packaging checks that ctest runs, one per subcommand:
#   checks.sh desktop  <tool> <desktop file>
#   checks.sh metainfo <tool> <metainfo file>
#   checks.sh install  <cmake> <build dir> [appstreamcli]
#   checks.sh deb      <output dir> <version>
set -euo pipefail

readonly APP_ID=io.github.kvarnel.Kvarnel
# Every file the program installs, relative to the prefix.
readonly INSTALLED=(
  bin/kvarnel
  share/man/man1/kvarnel.1
  "share/applications/$APP_ID.desktop"
  "share/icons/hicolor/scalable/apps/$APP_ID.svg"
  "share/metainfo/$APP_ID.metainfo.xml"
  "share/doc/kvarnel/copyright"
)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Makes the temporary folder $SCRATCH, removed when the check ends.
make_scratch() {
  SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/kvarnel-packaging.XXXXXX")"
  # shellcheck disable=SC2064
  trap "rm -rf '$SCRATCH'" EXIT
}

# The value of key in the [Desktop Entry] group of a desktop file.
desktop_value() {
  awk -F= -v key="$2" '
    /^\[/ { group = $0 }
    group == "[Desktop Entry]" && $1 == key { sub(/^[^=]*=/, ""); print; exit }
  ' "$1"
}

check_desktop() {
  local tool="$1" file="$2" report
  report="$("$tool" "$file" 2>&1)" || fail "desktop-file-validate rejects $file:"$'\n'"$report"
  [ -z "$report" ] || fail "desktop-file-validate reports on $file:"$'\n'"$report"
  # The program takes no file argument, so a launcher must not offer to pass one.
  local exec
  exec="$(desktop_value "$file" Exec)"
  case "$exec" in
    *%*) fail "Exec passes a file to a program that reads no command line: $exec" ;;
  esac
  [ "$(desktop_value "$file" Icon)" = "$APP_ID" ] || fail "Icon is not the application id $APP_ID"
}

check_metainfo() {
  local tool="$1" file="$2"
  "$tool" validate --no-net --strict "$file" || fail "appstreamcli rejects $file"
  # The licence it names is the one the program ships.
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  grep -q "<project_license>MIT</project_license>" "$file" || fail "the metainfo does not name the MIT licence"
  head -1 "$root/LICENSE" | grep -qx "MIT License" || fail "LICENSE is not the MIT licence"
  grep -q "^License: MIT$" "$root/debian/copyright" || fail "the package's copyright file does not name MIT"
}

check_install() {
  local cmake="$1" build="$2" appstream="${3:-}" prefix
  make_scratch
  prefix="$SCRATCH"
  "$cmake" --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"

  local f
  for f in "${INSTALLED[@]}"; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
  done
  [ -x "$prefix/bin/kvarnel" ] || fail "bin/kvarnel is not executable"
  local extra
  extra="$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort | comm -23 - <(printf '%s\n' "${INSTALLED[@]}" | sort))"
  [ -z "$extra" ] || fail "installed files that do not belong to the program:"$'\n'"$extra"

  # The parts name one another: the launcher runs the installed program and shows the
  # installed icon, and the metainfo launches the installed launcher.
  local desktop="$prefix/share/applications/$APP_ID.desktop" exec icon
  exec="$(desktop_value "$desktop" Exec)"
  [ -x "$prefix/bin/${exec%% *}" ] || fail "Exec=$exec is not the installed program"
  icon="$(desktop_value "$desktop" Icon)"
  [ -f "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "Icon=$icon is not the installed icon"
  local metainfo="$prefix/share/metainfo/$APP_ID.metainfo.xml"
  grep -q "<id>$APP_ID</id>" "$metainfo" || fail "the metainfo id is not $APP_ID"
  grep -q "<launchable type=\"desktop-id\">$APP_ID.desktop</launchable>" "$metainfo" ||
    fail "the metainfo does not launch $APP_ID.desktop"
  if [ -n "$appstream" ]; then
    "$appstream" validate-tree --no-net --strict "$prefix" || fail "appstreamcli rejects the installed tree"
  fi

  # An installed program must not look for libraries in the build tree.
  if command -v readelf >/dev/null; then
    local runpath
    runpath="$(readelf -d "$prefix/bin/kvarnel" | grep -E 'RPATH|RUNPATH' || true)"
    [ -z "$runpath" ] || fail "bin/kvarnel keeps a library path: $runpath"
  fi
}

# Builds the package into <output dir> as scripts/package does (packaging/build-deb.sh), where
# the fresh-system check finds it, and checks it with lintian and by its fields and files.
check_deb() {
  local out="$1" version="$2" tool root
  for tool in dpkg-buildpackage dh lintian make; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/test installs it)"; exit 77; }
  done
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  local changelog_version
  changelog_version="$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)"
  [ "$changelog_version" = "$version" ] ||
    fail "debian/changelog is at version $changelog_version, the project at $version"

  local changes
  changes="$("$root/packaging/build-deb.sh" "$out" | tail -n 1)" || fail "the package could not be built"
  local report
  report="$(lintian --fail-on error,warning "$changes" 2>&1)" ||
    fail "lintian finds faults in the package:"$'\n'"$report"
  echo "lintian: ${report:-no tags}"

  local deb="$out/kvarnel_${version}_$(dpkg --print-architecture).deb"
  [ -f "$deb" ] || fail "no package $deb:"$'\n'"$(ls "$out")"
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = kvarnel ] || fail "Package is $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "Version is $(field Version), not $version"
  [ "$(field Section)" = editors ] || fail "Section is $(field Section)"
  local depends dep
  depends="$(field Depends)"
  # The libraries, found by dpkg-shlibdeps (libqt6gui6 holds the X11 platform plugin as well),
  # and the faces the window is designed for.
  local name
  for dep in libqt6widgets6 libqt6gui6 fonts-liberation; do
    name="(^|[ ,])$dep(-[0-9]+)?([ ,(]|$)"
    [[ "$depends" =~ $name ]] || fail "Depends lacks $dep: $depends"
  done

  local listing f
  listing="$(dpkg-deb -c "$deb" | awk '{ print $NF }')"
  for f in "${INSTALLED[@]}"; do
    # Debian's tools compress manual pages.
    grep -qxE "\./usr/$f(\.gz)?" <<<"$listing" || fail "the package lacks /usr/$f"$'\n'"$listing"
  done
}

command="$1"
shift
case "$command" in
  desktop) check_desktop "$@" ;;
  metainfo) check_metainfo "$@" ;;
  install) check_install "$@" ;;
  deb) check_deb "$@" ;;
  *) fail "unknown check $command" ;;
esac
