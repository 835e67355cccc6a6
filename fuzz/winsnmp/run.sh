#!/bin/sh
# Builds the BER decoder fuzz target with clang and runs it for a bounded
# time (default 60 seconds): fuzz/winsnmp/run.sh [seconds] [build folder]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
out=${2:-${TMPDIR:-/tmp}/winsnmp-fuzz}
mkdir -p "$out/corpus"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/platform/winsnmp/ber/include" \
    "$root/platform/winsnmp/ber/src/ber.cpp" "$here/decode_fuzz.cpp" -o "$out/decode_fuzz"
# New inputs go to the scratch corpus; the committed seeds are only read.
exec "$out/decode_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
    "$out/corpus" "$here/corpus"
