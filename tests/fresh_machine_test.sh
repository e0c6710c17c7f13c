#!/usr/bin/env bash
# A newcomer's first two commands, on a fresh Debian 12 made with mmdebstrap
# (minbase, with only git and ca-certificates), run with chroot in a clone
# of this repository. The commands are the first two sh blocks of
# README.md, so that the README cannot drift from what is tested.
# Passes when the first prints the bundled example's trace and the second
# passes every test.   usage: tests/fresh_machine_test.sh [MIRROR]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
mirror=${1:-http://deb.debian.org/debian}
root=$(mktemp -d /var/tmp/zundervik-fresh.XXXXXX)

mounted=()
cleanup() {
  local status=$?
  # Unmount in reverse order; a busy mount is detached lazily.
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  rm -rf --one-file-system "$root"
  exit "$status"
}
trap cleanup EXIT INT TERM HUP

# The body of the n-th ```sh block of README.md.
readme_command() {
  awk -v want="$1" '/^```sh$/ { n++; inside = (n == want); next }
                    /^```/ { inside = 0 } inside' "$repo/README.md"
}
first=$(readme_command 1)
second=$(readme_command 2)
[ -n "$first" ] && [ -n "$second" ] || { echo "README.md: the two commands not found"; exit 1; }

echo "== making a fresh Debian 12 root in $root"
mmdebstrap --quiet --variant=minbase --aptopt='Acquire::Check-Valid-Until "false"' --include=git,ca-certificates bookworm "$root" "$mirror"
for fs in proc sys dev; do
  mount --rbind "/$fs" "$root/$fs"
  mount --make-rslave "$root/$fs"
  mounted+=("$root/$fs")
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
git clone --quiet "$repo" "$root/root/zundervik"

in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
    /bin/bash -c "cd /root/zundervik && $1"
}

echo "== first command: $first"
trace=$(in_root "$first") || { echo "$trace"; echo "the first command failed"; exit 1; }
grep '^scripts/setup:' <<< "$trace" || true
echo "$trace" | tail -n 5
# The command's output ends with the bundled example's trace, exactly as
# the end-to-end case of a run without arguments has it.
expected="$repo/tests/cases/args_none/expected/stdout"
if ! diff <(tail -n "$(wc -l < "$expected")" <<< "$trace") "$expected"; then
  echo "the first command did not print the bundled example's trace"
  exit 1
fi

echo "== second command: $second"
# Its whole output is kept: a summary when it passes, all of it (the
# failed tests' own output) when it does not.
log="$root/second-command.log"
if ! in_root "$second" > "$log" 2>&1; then
  cat "$log"
  echo "the second command failed"
  exit 1
fi
grep -E '^scripts/setup:|tests passed|Total Test time|Failed' "$log"
echo "fresh machine: both commands passed"
