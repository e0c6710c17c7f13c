#!/usr/bin/env bash
# Builds the Debian package from a finished build into a scratch directory
# and checks that dpkg-deb reads it and that it holds the binary and the
# manual page.   usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch" >/dev/null
deb=$(ls "$scratch"/zundervik_*.deb)
info=$(dpkg-deb --info "$deb")
for field in "Package: zundervik" "Section: utils" "Maintainer: " "Depends: libc6" "Description: natural join"; do
  grep -q "$field" <<< "$info" || { echo "missing in control: $field"; echo "$info"; exit 1; }
done
files=$(dpkg-deb --contents "$deb" | awk '{ print $NF }' | grep -v '/$' | sort)
expected=$(printf '%s\n' ./usr/bin/zundervik ./usr/share/man/man1/zundervik.1.gz)
if [ "$files" != "$expected" ]; then
  echo "package files differ:"; diff <(echo "$expected") <(echo "$files"); exit 1
fi
echo "package ok: $(basename "$deb")"
