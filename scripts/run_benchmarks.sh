#!/bin/sh
# Runs every benchmark program of a build directory.
set -eu
dir=${1:-build-release}
for b in "$dir"/bench/*_bench; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
done
