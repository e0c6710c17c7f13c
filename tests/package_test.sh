#!/usr/bin/env bash
# Builds the Debian package from a finished build as README.md says, run
# from a scratch directory, and checks that it lands in BUILD_DIR/package and
# leaves nothing where cpack ran; that dpkg-deb reads it, that it holds the
# binary, the manual page, the changelog, the copyright file and the format
# reference, and (when lintian is installed) that lintian reports no error
# and no warning.
#   usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
rm -f "$build"/package/zundervik_*.deb  # an earlier version's, made here before
(cd "$scratch" && cpack --config "$build/CPackConfig.cmake" >/dev/null)
left=$(ls -A "$scratch")
[ -z "$left" ] || { echo "cpack left in the directory it ran from: $left"; exit 1; }
deb=$(ls "$build"/package/zundervik_*.deb)
info=$(dpkg-deb --info "$deb")
for field in "Package: zundervik" "Section: utils" "Maintainer: " "Depends: libc6" "Description: natural join"; do
  grep -q "$field" <<< "$info" || { echo "missing in control: $field"; echo "$info"; exit 1; }
done
files=$(dpkg-deb --contents "$deb" | awk '{ print $NF }' | grep -v '/$' | sort)
expected=$(printf '%s\n' ./usr/bin/zundervik ./usr/bin/zundervik-explain ./usr/bin/zundervik-export \
  ./usr/share/doc/zundervik/changelog.gz ./usr/share/doc/zundervik/copyright \
  ./usr/share/doc/zundervik/format.md ./usr/share/doc/zundervik/sql.md \
  ./usr/share/man/man1/zundervik-explain.1.gz ./usr/share/man/man1/zundervik-export.1.gz \
  ./usr/share/man/man1/zundervik.1.gz | sort)
if [ "$files" != "$expected" ]; then
  echo "package files differ:"; diff <(echo "$expected") <(echo "$files"); exit 1
fi
if command -v lintian >/dev/null; then
  status=0
  report=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
  report=$(grep -v 'running with root privileges' <<< "$report" || true)
  if [ "$status" -ne 0 ] || [ -n "$report" ]; then echo "lintian:"; echo "$report"; exit 1; fi
  echo "lintian: no error, no warning"
fi
echo "package ok: $(basename "$deb")"
