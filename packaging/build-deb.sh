#!/usr/bin/env bash
# Builds the Debian package from this source tree, as Debian builds its own: a copy of the
# sources (those git tracks or would track, as they are in the work tree) is built by
# dpkg-buildpackage in OUT/source, so that the tree itself gains no build files, and the
# packages and the .changes file are written into OUT.
#   packaging/build-deb.sh OUT
# Prints the path of the .changes file last.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$1"

mkdir -p "$out"
out="$(cd "$out" && pwd)"
version="$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)"
arch="$(dpkg --print-architecture)"
src="$out/source/kvarnel-$version"
rm -rf "$out/source" "$out"/kvarnel_"$version"* "$out"/kvarnel-dbgsym_"$version"*
mkdir -p "$src"

if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -xf - -C "$src"
else
  tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$src"
fi

(cd "$src" && dpkg-buildpackage -us -uc -b -J"$(nproc)") >"$out/build.log" 2>&1 || {
  tail -n 60 "$out/build.log" >&2
  echo "dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
# dpkg-buildpackage writes beside the source folder.
mv "$out/source"/*.deb "$out/source"/*.changes "$out/source"/*.buildinfo "$out/"
rm -rf "$out/source"
echo "$out/kvarnel_${version}_${arch}.changes"
