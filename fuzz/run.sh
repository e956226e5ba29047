#!/bin/bash
# Runs every fuzz target of the clang tree (build/fuzz) for a fixed time.
#
#   FUZZ_SECONDS   seconds per target (default 20)
#   FUZZ_TARGETS   names to run (default: every fuzz/<target>.cpp)
#   FUZZ_JOBS      targets run at the same time (default: the number of CPUs)
#   VK_FUZZ_BUILD  the build tree (default: build/fuzz)
#
# Each target first replays fuzz/regressions/<target>/, then fuzzes from its
# seeds fuzz/corpus/<target>/ (new inputs go to <build>/corpus/<target>/, so
# the source tree stays as it is) with fuzz/<target>.dict when there is one.
# Crashing, leaking, hanging and runaway inputs land in <build>/crashes/ and
# each run's output in <build>/logs/<target>.log. Exits 1 when any target
# failed.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VK_FUZZ_BUILD:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}

if [ -n "${FUZZ_TARGETS:-}" ]; then
    targets=$FUZZ_TARGETS
else
    targets=$(for f in "$root"/fuzz/*.cpp; do basename "$f" .cpp; done)
fi

mkdir -p "$build/crashes" "$build/logs"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# One target: regressions, then the timed run. Writes a one-line verdict
# to <build>/logs/<target>.verdict and returns nonzero on failure.
run_target() {
    local t=$1
    local bin=$build/fuzzers/$t log=$build/logs/$t.log verdict=$build/logs/$t.verdict
    rm -f "$verdict"
    if [ ! -x "$bin" ]; then
        echo "$t: FAILED: $bin is not built" >"$verdict"
        return 1
    fi
    : >"$log"

    local regressions=$root/fuzz/regressions/$t
    if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
        local input
        for input in "$regressions"/*; do
            if ! "$bin" -timeout=30 -rss_limit_mb=2048 "$input" >>"$log" 2>&1; then
                echo "$t: FAILED: regression input $input fails again (see $log)" >"$verdict"
                return 1
            fi
        done
    fi

    local work=$build/corpus/$t
    mkdir -p "$work"
    local extra=()
    [ -f "$root/fuzz/$t.dict" ] && extra+=("-dict=$root/fuzz/$t.dict")
    [ -d "$root/fuzz/corpus/$t" ] && extra+=("$root/fuzz/corpus/$t")
    "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$build/crashes/$t-" -print_final_stats=1 "$work" "${extra[@]}" \
        >>"$log" 2>&1
    local rc=$?
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    if [ "$rc" -ne 0 ]; then
        local artifact
        artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
        echo "$t: FAILED (exit $rc): ${artifact:-no input saved}; see $log" >"$verdict"
        return 1
    fi
    echo "$t: ok, ${runs:-?} inputs in ${seconds}s" >"$verdict"
    return 0
}

failed=0
running=0
declare -a pids=()
for t in $targets; do
    run_target "$t" &
    pids+=($!)
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
        pids=()
        running=0
    fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done

for t in $targets; do
    cat "$build/logs/$t.verdict" 2>/dev/null || { echo "$t: FAILED: no verdict"; failed=1; }
done
exit "$failed"
