#!/usr/bin/env bash
# The suite's main job, start to end: the SNMP service with the extensible
# agent serving the beeper module, rows and values put in with vendraset,
# read back with vendraset and with net-snmp's snmpwalk.
#
# Usage: scripts/demo.sh [--build-dir DIR]
#   without options: installs what is missing, builds what the demo runs
#   in the default preset (build/default) and runs the demo on it;
#   --build-dir DIR: runs the demo on a tree already built in DIR.
#
# Everything it writes goes to a temporary folder of its own (registry
# hive, kernel-object namespace, net-snmp state), removed at the end.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$(cd "${2:?--build-dir needs a folder}" && pwd); shift 2 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

# What the demo runs: the daemon, the registry tool, the set utility and the
# agent server the daemon loads (the libraries they link come with them).
demo_targets=(snmpsvc qvreg vendraset vendrasrv)

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
[ -t 1 ] || step() { printf '\n== %s\n' "$*"; }
fail() { echo "demo: $*" >&2; exit 1; }

if [ -z "$build" ]; then
  step "Installing what is missing (packages, standard MIB modules)"
  "$repo/scripts/setup.sh"
  step "Building what the demo runs (cmake preset 'default')"
  (cd "$repo" && cmake --preset default >/dev/null &&
    cmake --build --preset default -j "$(nproc)" --target "${demo_targets[@]}")
  build=$repo/build/default
fi

bin=$build/bin
lib=$build/lib
for f in "$bin/snmpsvc" "$bin/qvreg" "$bin/vendraset" "$lib/libvendrasrv.so"; do
  [ -e "$f" ] || fail "$f is missing: build the suite first"
done
command -v snmpwalk >/dev/null || fail "snmpwalk is missing: run scripts/setup.sh"
std_mibs=${QUORVIX_MIB_INSTALL_DIR:-/usr/local/share/quorvix/mibs}
[ -f "$std_mibs/SNMPv2-SMI.mib" ] || fail "standard MIB modules missing in $std_mibs: run scripts/setup.sh"

# A world of its own: nothing of the machine's registry, named objects or
# net-snmp state is touched.
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvix-demo.XXXXXX")
daemon=
cleanup() {
  if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then
    kill -TERM "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export QUORVIX_REGISTRY_DIR=$work/registry
export QUORVIX_OBJECT_NAMESPACE=demo-$$-${RANDOM}
export SNMP_PERSISTENT_DIR=$work/net-snmp
export SNMPCONFPATH=$work/net-snmp
export QUORVIX_MIB_PATH=$std_mibs:$repo/mibs
mkdir -p "$QUORVIX_REGISTRY_DIR" "$SNMP_PERSISTENT_DIR"

entry=1.3.6.1.4.1.32473.99.1.9.1        # speakerFreqEntry
reg() { "$bin/qvreg" "$@" >/dev/null; }
# Shows the command as one would type it, runs it, and ends its last line.
vendraset() {
  local shown=() a
  for a in "$@"; do
    case "$a" in *" "*) shown+=("'$a'") ;; *) shown+=("$a") ;; esac
  done
  echo "\$ vendraset ${shown[*]}"
  local status=0
  "$bin/vendraset" "$@" || status=$?
  echo
  [ "$status" -eq 0 ] || fail "vendraset ended with exit code $status"
}

step "Writing the settings into a private registry hive ($QUORVIX_REGISTRY_DIR)"
params='HKLM\SYSTEM\CurrentControlSet\Services\SNMP\Parameters'
vendra='HKLM\Software\Quorvix\QV-Vendra\CurrentVersion'
reg add "$vendra" Pathname REG_SZ "$lib/libvendrasrv.so"
reg add "$params\\ExtensionAgents" 1 REG_SZ 'Software\Quorvix\QV-Vendra\CurrentVersion'
reg add "$params\\ValidCommunities" public REG_DWORD 4
reg add "$params\\ValidCommunities" private REG_DWORD 8
reg add "$vendra\\MIB Subtrees" beep REG_SZ 'Software\Quorvix\QV-Vendra\Subtrees\Beep'
subtree='HKLM\Software\Quorvix\QV-Vendra\Subtrees\Beep'
reg add "$subtree" "MIB Subtree Root OID" REG_SZ 1.3.6.1.4.1.32473.99
reg add "$subtree" "MIB Subtree Identity" REG_SZ "The beeper of the demo"
reg add "$subtree" "MIB Subtree Mibkit Module Identity" REG_SZ QUORVIX-QVBEEP-MIB
"$bin/qvreg" export 'HKLM\Software\Quorvix\QV-Vendra' - | sed 's/^/    /'

step "Starting the SNMP service with the agent server on a free loopback port"
port=
for _ in 1 2 3 4 5 6 7 8 9 10; do
  try=$((20000 + RANDOM % 40000))
  : >"$work/snmpsvc.log"
  "$bin/snmpsvc" -f -a 127.0.0.1 -p "$try" 2>"$work/snmpsvc.log" &
  daemon=$!
  for _ in $(seq 1 100); do
    grep -q 'listening on' "$work/snmpsvc.log" && break
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q 'listening on' "$work/snmpsvc.log"; then port=$try; break; fi
  kill -TERM "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  daemon=
done
[ -n "$port" ] || { cat "$work/snmpsvc.log" >&2; fail "the SNMP service did not start"; }
echo "snmpsvc (pid $daemon) answers on udp 127.0.0.1:$port"

step "Which MIB subtrees does the agent serve, and who is connected?"
vendraset -o -c

step "Adding three rows to speakerFreqTable and enabling them"
out=$(for i in 1 2 3; do vendraset -a$entry -i$i; done)
printf '%s\n' "$out"
[ "$(grep -c 'succesfully added and enabled' <<<"$out")" -eq 3 ] || fail "rows were not added"

step "Setting scalars and the rows' columns by their MIB names"
out=$(vendraset -wQUORVIX-QVBEEP-MIB \
  -sspeakerFrequency -mi440 -sspeakerDuration -mi250 -sspeakerControl -mi1 \
  -sspeakerFreqIndex.1 -mi1 -sspeakerFreqDescr.1 -mo"Concert A" -sspeakerFreqHertz.1 -mi440 \
  -sspeakerFreqIndex.2 -mi2 -sspeakerFreqDescr.2 -mo"Middle C" -sspeakerFreqHertz.2 -mi262 \
  -sspeakerFreqIndex.3 -mi3 -sspeakerFreqDescr.3 -mo"High E" -sspeakerFreqHertz.3 -mi659)
printf '%s\n' "$out"
[ "$(grep -c '\*\*\* .* \.\.\. OK$' <<<"$out")" -eq 12 ] || fail "not every value was set"

step "Listing the rows back with vendraset (with their column values)"
vendraset -t$entry

step "The same data seen by an SNMP manager: net-snmp's snmpwalk"
walk=$(snmpwalk -v2c -c public -t 2 -r 1 -M "$QUORVIX_MIB_PATH" -m QUORVIX-QVBEEP-MIB \
  "127.0.0.1:$port" QUORVIX-QVBEEP-MIB::qvBeepMIB 2>"$work/snmpwalk.err") ||
  { cat "$work/snmpwalk.err" >&2; fail "snmpwalk failed"; }
printf '%s\n' "$walk"
grep -Eq 'speakerFreqDescr\.2 = STRING: "?Middle C"?$' <<<"$walk" || fail "snmpwalk does not show the rows"
grep -q 'speakerFrequency\.0 = INTEGER: 440' <<<"$walk" || fail "snmpwalk does not show the scalars"

step "Removing row 3 and walking the table again"
vendraset -r$entry -i3
snmpwalk -v2c -c public -t 2 -r 1 -M "$QUORVIX_MIB_PATH" -m QUORVIX-QVBEEP-MIB \
  "127.0.0.1:$port" QUORVIX-QVBEEP-MIB::speakerFreqTable 2>>"$work/snmpwalk.err" | tee "$work/walk2"
grep -q 'speakerFreqDescr\.3 ' "$work/walk2" && fail "row 3 is still there"

step "Stopping the SNMP service (pid $daemon)"
kill -TERM "$daemon"
status=0
wait "$daemon" || status=$?
daemon=
[ "$status" -eq 0 ] || echo "demo: note: snmpsvc ended with status $status while stopping" >&2
echo "Demo finished: every step worked."
