#!/bin/sh
# Runs the benchmark suite of a build directory: one table of frame rates,
# each row beside its raw-GL floor measured in the same run. The library's
# log (the engine's capability report and the like) goes to a file so that
# the table stays readable; it is shown when the suite fails.
#
#   run_benchmarks.sh [build-dir] [--all] [bench_suite options]
#
# --all also runs the Google Benchmark programs (bench/*_bench).
set -eu
dir=build-release
case "${1:-}" in
    ""|-*) ;;
    *) dir=$1; shift ;;
esac
all=0
if [ "${1:-}" = "--all" ]; then
    all=1
    shift
fi

suite="$dir/bench/bench_suite"
if [ ! -x "$suite" ]; then
    echo "run_benchmarks: $suite is not built" >&2
    exit 1
fi
log="$dir/bench_suite.log"
if ! "$suite" "$@" 2>"$log"; then
    echo "run_benchmarks: bench_suite failed; its log ($log):" >&2
    tail -n 50 "$log" >&2
    exit 1
fi
echo "(library log: $log)"

# qelfx in an ffmpeg-style pipeline, with frames in flight beside one at a
# time, where the build has the tool and ffmpeg is there.
if [ -x "$dir/tools/qelfx" ] && command -v ffmpeg >/dev/null 2>&1; then
    echo
    bash "$(dirname "$0")/qelfx_in_flight_speed.sh" "$dir/tools/qelfx"
fi

if [ "$all" = 1 ]; then
    for b in "$dir"/bench/*_bench; do
        [ -x "$b" ] || continue
        echo
        echo "== $(basename "$b")"
        "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
    done
fi
