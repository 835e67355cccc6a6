#!/bin/sh
# Builds the command window server's fuzz target in a build of its own on
# clang and runs it for a bounded time (default 60 seconds):
# fuzz/cwserver/run.sh [seconds] [build folder]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
out=${2:-${TMPDIR:-/tmp}/cwserver-fuzz}
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DQV_FUZZ=ON -DQV_BENCH=OFF -DQV_WERROR=OFF >/dev/null
cmake --build "$out" --target cwserver_command_fuzz
mkdir -p "$out/corpus"
# New inputs go to the scratch corpus; the committed seeds are only read.
# Sessions and rows live on from one input to the next, and the server is
# never torn down: no leak checks.
export ASAN_OPTIONS="detect_leaks=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
cd "$out"
exec "$out/bin/cwserver_command_fuzz" -max_total_time="$seconds" -detect_leaks=0 -max_len=16384 -timeout=20 \
    -print_final_stats=1 "$out/corpus" "$here/corpus"
