#!/bin/sh
# Splits the CPU time of a stack benchmark into the drivers' own code and the rest (port
# stand-in, device models, event loop, host, libraries, kernel). perf samples only the runs the
# benchmark marks (see stack_rig.h); symbols are the drivers' when one of their libraries
# defines them. The plain Interlocked operations count as theirs too: where the drivers run they
# are compiler intrinsics inside the drivers' code (the list routines stay the kernel's). It ends
# with the two goals one run shows: the whole stack's time at most 3 x the drivers' share of it,
# and (when the filter takes BM_BareFresh4KWrite) a bare 4 KiB write to fresh sectors at most
# 2 x a bare 4 KiB read, the median of the repetitions.
#   bench/driver_share.sh BUILD_DIR [BENCHMARK [FILTER]]   (REPS=N runs it N times, default 5)
#   e.g. bench/driver_share.sh build/rel   (miniport_io_bench: its 4 KiB random reads and fresh writes)
set -eu
build=$1 bench=${2:-miniport_io_bench} filter=${3:-'BM_Random4KRead/|BM_BareFresh4KWrite/'}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/ctl" "$work/ack"
perf record -q -e cpu-clock -F 20000 -m 1024 -D -1 --control "fifo:$work/ctl,$work/ack" -o "$work/perf.data" -- \
  env NV_PERF_CONTROL="$work/ctl" NV_PERF_ACK="$work/ack" "$build/bench/$bench" --benchmark_filter="$filter" --benchmark_repetitions="${REPS:-5}" \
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
      if (sym in driver || sym ~ /^Interlocked(Increment|Decrement|Exchange|ExchangeAdd|CompareExchange|Or|And)(64|Pointer)?$/) part = "drivers"
      else if (sym ~ /^storport::|^StorPort/) part = "port stand-in"
      else if (sym ~ /^dev::/) part = "device models, disk store, DMA, registers"
      else if (sym ~ /^kern::|^Ke[A-Z]|^Interlocked|^Mm[A-Z]/) part = "event loop and kernel routines"
      else if (sym ~ /mem(move|cpy|set)/) part = "copies and fills"
      else if (sym ~ /malloc|free|_int_|operator new|operator delete/) part = "allocator"
      else part = "other (host side, libraries, kernel)"
      total += share; parts[part] += share
    }
    END {
      for (p in parts) printf "%5.1f%%  %s\n", 100 * parts[p] / total, p | "sort -rn"
      close("sort -rn")
      if (total == 0 || parts["drivers"] == 0) { print "no stack samples: nothing to judge"; exit }
      share = parts["drivers"] / total
      printf "drivers own %.1f%% of the sampled time: the whole stack costs %.2f x the drivers (goal at most 3 x): %s\n",
             100 * share, 1 / share, 1 / share <= 3 ? "MET" : "NOT MET"
    }'
grep -E '^BM_BareFresh4KWrite' "$work/out.txt" | grep -vE '_(mean|median|stddev|cv) ' |
  sed -n 's/.*fresh_write_to_read=\([0-9.e+-]*\).*/\1/p' | sort -g |
  awk '{ v[NR] = $1 }
    END {
      if (!NR) exit
      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "bare 4 KiB write to fresh sectors: %.2f x a bare 4 KiB read, median of %d (goal at most 2 x): %s\n",
             m, NR, m <= 2 ? "MET" : "NOT MET"
    }'
