#!/usr/bin/env bash
# Runs the README's shell blocks marked "test: NAME", all of them, in the
# order they stand, in one shell and one registry, exactly as printed, and
# checks what they show. Every shell block carries a marker: "test: NAME"
# or "not run by readme_blocks: WHY", so that none is left out unseen.
# It runs in a network namespace of its own, so that the blocks' port is
# free, with a fresh registry folder, object namespace and net-snmp state;
# the build folder and the sources' MIB modules are linked where the blocks
# expect them from the repository root. PATH is the caller's: the blocks
# put the build's programs on it themselves.
# Usage: readme_blocks.sh SOURCE_DIR BUILD_DIR   (exit 77: skipped)
set -euo pipefail
src=$1
build=$2

# The marked shell blocks, each as "NAME<TAB>line" lines; a shell block
# without a marker fails.
blocks() {
  awk '
    /^<!-- test: / { name = $0; sub(/^<!-- test: /, "", name); sub(/ *-->$/, "", name); marked = 1; next }
    /^<!-- not run by readme_blocks: / { name = ""; marked = 1; next }
    !inside && /^```sh$/ {
      if (!marked) { print "unmarked block at line " NR > "/dev/stderr"; bad = 1 }
      inside = 1; next
    }
    inside && /^```$/ { inside = 0; marked = 0; name = ""; next }
    inside && name != "" { print name "\t" $0; next }
    !inside && NF { marked = 0 }
    END { exit bad }' "$src/README.md"
}
listing=$(blocks) || { echo "readme: every shell block needs a marker" >&2; exit 1; }
mapfile -t names < <(printf '%s\n' "$listing" | cut -f1 | uniq)
for want in "path block" "registry block" "daemon block" "vendraset block" "control block"; do
  printf '%s\n' "${names[@]}" | grep -qx "$want" || { echo "readme: the block \"$want\" is missing" >&2; exit 1; }
done
block() { printf '%s\n' "$listing" | awk -F'\t' -v n="$1" '$1 == n { sub(/^[^\t]*\t/, ""); print }'; }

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

fail() { echo "readme: $*" >&2; [ -f daemon.err ] && { echo "--- daemon:" >&2; cat daemon.err >&2; }; exit 1; }
# What a block must show, beyond ending with status 0.
check() {
  case $1 in
    "registry block")
      grep -q '^"beep"=.*Subtrees.*Beep"$' "$2" || fail "the subtree list does not name the Beep key" ;;
    "daemon block")
      grep -q '32473\.99\.1\.1\.0 = INTEGER: 0$' "$2" || fail "the walk does not show speakerFrequency" ;;
    "vendraset block")
      grep -q 'succesfully added and enabled' "$2" || fail "vendraset did not add the row"
      grep -q '\.\.\. OK$' "$2" || fail "vendraset did not set the value" ;;
    "control block")
      grep -q 'INTEGER: 440$' "$2" || fail "the get does not show the value the control's handler set"
      grep -q '^event PreresolveCallback ' "$2" || fail "the control saw no PreresolveCallback"
      grep -q '<ERROR>' "$2" && fail "the control reported an error"
      grep -Eq '[^ ]OK$' "$2" && fail "a trace line ran into the one before it"
      : ;;
  esac
}

# Each block runs with errexit, as one failing command of it should stop a
# reader too; the ERR trap names the block before the script ends.
exec 3>&2
daemon=
i=0
for name in "${names[@]}"; do
  code=$(block "$name")
  i=$((i + 1))
  out="$work/block-$i.out"
  # The trap runs inside the block's redirections: it reports on fd 3.
  trap '{ echo "--- $name"; cat "$out"; fail "a command of the $name failed"; } 2>&3 >&3' ERR
  if [ "$name" = "daemon block" ]; then
    eval "$code" >"$out" 2>daemon.err
    daemon=$!
  else
    eval "$code" >"$out" 2>&1
  fi
  trap - ERR
  echo "--- $name"; cat "$out"
  check "$name" "$out"
done

[ -n "$daemon" ] || fail "no daemon was started"
kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
[ "$status" -eq 0 ] || fail "the daemon ended with status $status"
echo "readme: ${#names[@]} blocks worked, in order"
