#!/bin/sh
# Builds the libFuzzer targets of fuzz/ with clang in their own build
# directory and runs them side by side, each for a bounded time, starting from
# the committed seeds of fuzz/corpus/<target>/.
#
#   scripts/run_fuzzers.sh                  # every target, 60 s each
#   scripts/run_fuzzers.sh -t 3600 fuzz_png # one target for an hour
#
# Options: -t seconds per target (default 60), -b build directory (default
# build-fuzz). New inputs go to <build>/corpus/<target>/ (kept between runs,
# never into the committed seeds); a crashing input goes to
# <build>/artifacts/<target>-crash-... and the script fails. Reproduce one
# with <build>/<target> <file>; a bug's minimal input belongs in
# fuzz/corpus/<target>/ once fixed.
set -eu
cd "$(dirname "$0")/.."

seconds=60
build=build-fuzz
while getopts t:b: option; do
    case "$option" in
    t) seconds=$OPTARG ;;
    b) build=$OPTARG ;;
    *) echo "usage: $0 [-t seconds] [-b build-dir] [target...]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))

if ! command -v clang++ >/dev/null 2>&1; then
    echo "run_fuzzers: clang++ is missing (make bootstrap installs it)" >&2
    exit 1
fi

cmake -S fuzz -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$(nproc)"

targets="$*"
if [ -z "$targets" ]; then
    targets=$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
fi

# Longest input per target: the bridge must see messages beyond its
# 2047-byte cut and its 8192-byte buffer; everything else stays small, which
# keeps the GL target's compiles fast.
max_len() {
    case "$1" in
    fuzz_log_bridge) echo 10000 ;;
    *) echo 4096 ;;
    esac
}

# Memory per target. The readers must stay within what their data accounts
# for, so their limit is low enough that one forged size shows (libFuzzer
# also stops at a single allocation beyond it).
rss_limit() {
    case "$1" in
    fuzz_png | fuzz_y4m) echo 1024 ;;
    *) echo 2048 ;;
    esac
}

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$build/artifacts" "$build/logs"

pids=""
for target in $targets; do
    mkdir -p "$build/corpus/$target"
    dict=""
    if [ -f "fuzz/dict/$target.dict" ]; then
        dict="-dict=fuzz/dict/$target.dict"
    fi
    # shellcheck disable=SC2086
    "$build/$target" -max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=20 \
        -rss_limit_mb="$(rss_limit "$target")" -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" $dict \
        "$build/corpus/$target" "fuzz/corpus/$target" >"$build/logs/$target.log" 2>&1 &
    pids="$pids $!:$target"
done

failed=""
for entry in $pids; do
    pid=${entry%%:*}
    target=${entry#*:}
    if wait "$pid"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$target.log")
        echo "run_fuzzers: $target: ${runs:-?} inputs in ${seconds} s, no failure"
    else
        echo "run_fuzzers: $target FAILED; the end of $build/logs/$target.log:" >&2
        tail -n 60 "$build/logs/$target.log" >&2
        failed="$failed $target"
    fi
done

if [ -n "$failed" ]; then
    echo "run_fuzzers: failing targets:$failed (inputs in $build/artifacts/)" >&2
    exit 1
fi
