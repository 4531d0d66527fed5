#!/usr/bin/env bash
# Builds the fuzz targets as libFuzzer programs under clang (in build/fuzz) and runs one of them,
# single-threaded, keeping its corpus in build/fuzz/corpus/TARGET and what it finds in
# build/fuzz/artifacts/TARGET.
#   tests/fuzz/libfuzzer.sh TARGET [SECONDS] [further libFuzzer flags]
set -euo pipefail
cd "$(dirname "$0")/../.."
target=${1:?usage: tests/fuzz/libfuzzer.sh TARGET [SECONDS] [flags]}
seconds=${2:-600}
shift $(($# > 1 ? 2 : 1))
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER-ccache} CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER-ccache}
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DNV_LIBFUZZER=ON -DNV_SANITIZE=ON -DNV_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 >/dev/null
cmake --build build/fuzz -j 3 --target "fuzz_$target"
mkdir -p "build/fuzz/corpus/$target" "build/fuzz/artifacts/$target"
exec "build/fuzz/tests/fuzz/fuzz_$target" "build/fuzz/corpus/$target" -max_total_time="$seconds" \
  -artifact_prefix="build/fuzz/artifacts/$target/" -rss_limit_mb=4096 -print_final_stats=1 "$@"
