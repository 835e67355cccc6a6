#!/usr/bin/env bash
# Runs the README's daemon block exactly as printed, then its vendraset
# examples, and checks what they show. It runs in a network namespace of
# its own, so that the block's port is free, with a fresh registry folder,
# object namespace and net-snmp state; the build folder and the sources'
# MIB modules are linked where the block expects them.
# Usage: readme_blocks.sh SOURCE_DIR BUILD_DIR   (exit 77: skipped)
set -euo pipefail
src=$1
build=$2

# The fenced block after the README's marker comment "test: NAME".
block() {
  awk -v tag="<!-- test: $1 " '
    index($0, tag) == 1 { found = 1; next }
    found && !inside && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$src/README.md"
}
daemon_block=$(block "daemon block")
vendraset_block=$(block "vendraset block")
[ -n "$daemon_block" ] && [ -n "$vendraset_block" ] || { echo "readme: a marked block is missing" >&2; exit 1; }

if [ "${QV_README_NETNS:-}" != 1 ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "readme: cannot create a network namespace here: skipped"
    exit 77
  fi
  if [ ! -f /usr/local/share/quorvix/mibs/SNMPv2-SMI.mib ]; then
    echo "readme: the standard MIB modules are not in /usr/local/share/quorvix/mibs: skipped"
    exit 77
  fi
  exec env QV_README_NETNS=1 unshare -n "$0" "$@"
fi

ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-readme.XXXXXX")
trap 'jobs -p | xargs -r kill 2>/dev/null; wait; rm -rf "$work"' EXIT
mkdir -p "$work/build" "$work/registry" "$work/net-snmp"
ln -s "$build" "$work/build/default"
ln -s "$src/mibs" "$work/mibs"
export QUORVIX_REGISTRY_DIR=$work/registry
export QUORVIX_OBJECT_NAMESPACE=readme-$$
export SNMP_PERSISTENT_DIR=$work/net-snmp SNMPCONFPATH=/nonexistent MIBS= MIBDIRS=/nonexistent
cd "$work"

fail() { echo "readme: $*" >&2; echo "--- daemon:" >&2; cat daemon.err >&2; exit 1; }

eval "$daemon_block" >walk.out 2>daemon.err || fail "the daemon block failed: $(cat walk.out)"
daemon=$!
cat walk.out
grep -q '32473\.99\.1\.1\.0 = INTEGER: 0$' walk.out || fail "the walk does not show speakerFrequency"

PATH=$build/bin:$PATH eval "$vendraset_block" >vendraset.out 2>&1 || fail "the vendraset block failed: $(cat vendraset.out)"
cat vendraset.out
grep -q 'succesfully added and enabled' vendraset.out || fail "vendraset did not add the row"
grep -q '\.\.\. OK$' vendraset.out || fail "vendraset did not set the value"

kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
[ "$status" -eq 0 ] || fail "the daemon ended with status $status"
echo "readme: both blocks worked"
