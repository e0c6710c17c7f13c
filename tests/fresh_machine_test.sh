#!/usr/bin/env bash
# A newcomer's first two commands, on a fresh Debian 12 made with mmdebstrap
# (minbase, with only git and ca-certificates), run with chroot in a clone
# of this repository, as root with no sudo; between them README.md's Install
# block and its package line. The commands are taken from README.md (the
# first two sh blocks, the sh block that runs `cmake --install`, the
# `apt install ./...deb` of the prose after it), so that the README cannot
# drift from what is tested. Passes when the first prints the bundled
# example's trace, the Install block runs to its end with every command
# line's status 0, the package installs and `man zundervik` then finds its
# page, and the second command passes every test (tests/doc_blocks_test.py,
# which runs the other blocks, among them).
#   usage: tests/fresh_machine_test.sh [MIRROR]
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
install=$(awk '/^```sh$/ { inside = 1; block = ""; next }
               /^```/ && inside { if (block ~ /cmake --install/) printf "%s", block; inside = 0; next }
               inside { block = block $0 "\n" }' "$repo/README.md")
package=$(grep -o '`sudo apt install \./[^`]*\.deb`' "$repo/README.md" | tr -d '`' | sed 's/^sudo //')
[ -n "$install" ] && [ -n "$package" ] || { echo "README.md: the Install block or the package line not found"; exit 1; }

echo "== making a fresh Debian 12 root in $root"
mmdebstrap --quiet --variant=minbase --aptopt='Acquire::Check-Valid-Until "false"' --include=git,ca-certificates bookworm "$root" "$mirror"
# A machine on this network trusts its local certificate authorities (an
# intercepting proxy's, say) as its administrator set it up: the fresh root
# is given the same, or npm could not reach its registry from it.
if compgen -G "/usr/local/share/ca-certificates/*.crt" > /dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  chroot "$root" /usr/sbin/update-ca-certificates > /dev/null
fi
for fs in proc sys dev; do
  mount --rbind "/$fs" "$root/$fs"
  mount --make-rslave "$root/$fs"
  mounted+=("$root/$fs")
done
cp /etc/resolv.conf "$root/etc/resolv.conf"
# As in any chroot, packages start no service (postgresql's would keep
# running in the root after the test); the tests start their own server.
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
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

echo "== the Install block, pasted into a shell that stops at the first command line that fails"
# The reader's terminal: one interactive bash, the status of every command
# line looked at, its end marked so that a shell that stopped early shows.
pasted="PS1= PS2=
PROMPT_COMMAND='s=\$?; [ \$s -eq 0 ] || { echo \"failed with status \$s: \$(history 1)\" >&2; exit \$s; }'
$install
echo 'Install block: every command line passed'"
chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
  /bin/bash -c "cd /root/zundervik && exec /bin/bash --norc --noprofile --noediting -i" \
  <<< "$pasted" > "$root/root/install.out" 2> "$root/root/install.err" || true
grep -E '^scripts/setup:' "$root/root/install.out" || true
if ! grep -qx 'Install block: every command line passed' "$root/root/install.out"; then
  echo "the Install block failed:"; grep -v 'terminal process group\|no job control' "$root/root/install.err" | tail -n 20
  exit 1
fi
echo "== the package, as root: $package; then man zundervik"
in_root "$package" > /dev/null
in_root "man zundervik" | grep -q '^NAME' || { echo "man zundervik: no page after the package's install"; exit 1; }
# The suite must not find the tool in /usr/bin.
in_root "apt-get remove -y -qq zundervik" > /dev/null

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
