#!/usr/bin/env bash
# The folders form a stack, and every #include runs down it (or stays in its folder):
#   core < platform < mainwindow < document, processing < app
# document and processing stand side by side and do not include each other.
# Prints each include that runs the wrong way and fails when there is one.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
rank() {
  case "$1" in
    core) echo 0 ;;
    platform) echo 1 ;;
    mainwindow) echo 2 ;;
    document | processing) echo 3 ;;
    app) echo 4 ;;
    *) echo -1 ;;
  esac
}
bad=0
for folder in core platform mainwindow document processing app; do
  while IFS=: read -r file _ line; do
    target="$(sed -E 's/^#include "([^/"]+)\/.*/\1/' <<<"$line")"
    [ "$(rank "$target")" -ge 0 ] || continue
    if [ "$target" != "$folder" ] && [ "$(rank "$target")" -ge "$(rank "$folder")" ]; then
      echo "include against the stack: $file: $line"
      bad=1
    fi
  done < <(grep -rnE '^#include "[^/"]+/' "$root/$folder" --include='*.h' --include='*.cpp' | sed "s|^$root/||")
done
[ "$bad" -eq 0 ] && echo "every include runs down the stack"
exit "$bad"
