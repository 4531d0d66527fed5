#!/bin/sh
# Splits the CPU time of a stack benchmark into the drivers' own code and the rest (port
# stand-in, device models, event loop, host, libraries, kernel). perf samples only the runs the
# benchmark marks (see stack_rig.h); symbols are the drivers' when one of their libraries
# defines them.
#   bench/driver_share.sh BUILD_DIR BENCHMARK [FILTER]   (REPS=N runs it N times, default 3)
#   e.g. bench/driver_share.sh build/rel miniport_io_bench BM_Random4KRead
set -eu
build=$1 bench=$2 filter=${3:-.}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/ctl" "$work/ack"
perf record -q -e cpu-clock -F 20000 -m 1024 -D -1 --control "fifo:$work/ctl,$work/ack" -o "$work/perf.data" -- \
  env NV_PERF_CONTROL="$work/ctl" NV_PERF_ACK="$work/ack" "$build/bench/$bench" --benchmark_filter="$filter" --benchmark_repetitions="${REPS:-3}" \
  >"$work/out.txt" 2>&1
grep -E '^BM_' "$work/out.txt" | grep -vE '_(mean|median|stddev|cv) ' || true
for lib in miniport/libnv_miniport.a hw/libnv_hw.a tv/core/libnv_tvcore.a; do
  nm --defined-only "$build/$lib" 2>/dev/null | awk '$2 ~ /^[TtWw]$/ { print $3 }'
done | c++filt -p | sort -u >"$work/driver_symbols.txt"
perf report -q -i "$work/perf.data" --no-children --sort sym -F overhead,sym --stdio 2>/dev/null |
  awk -v list="$work/driver_symbols.txt" '
    BEGIN { while ((getline line < list) > 0) driver[line] = 1 }
    /%/ {
      share = $1; sub(/%/, "", share)
      sym = $0; sub(/^ *[0-9.]+% +\[.\] +/, "", sym); sub(/ +$/, "", sym)
      if (sym in driver) part = "drivers"
      else if (sym ~ /^storport::|^StorPort/) part = "port stand-in"
      else if (sym ~ /^dev::/) part = "device models, disk store, DMA, registers"
      else if (sym ~ /^kern::|^Ke[A-Z]|^Interlocked|^Mm[A-Z]/) part = "event loop and kernel routines"
      else if (sym ~ /mem(move|cpy|set)/) part = "copies and fills"
      else if (sym ~ /malloc|free|_int_|operator new|operator delete/) part = "allocator"
      else part = "other (host side, libraries, kernel)"
      total += share; parts[part] += share
    }
    END {
      for (p in parts) printf "%5.1f%%  %s\n", 100 * parts[p] / total, p
      if (total > 0) printf "drivers own %.1f%% of the sampled time\n", 100 * parts["drivers"] / total
    }' | sort -rn
