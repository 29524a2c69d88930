#!/bin/bash
# qelfx's frame rate with frames in flight beside one frame at a time:
# `qelfx -s passthrough -f y4m -o - -` on a 1920 x 1080 y4m clip (8-bit
# 4:2:0, ffmpeg's testsrc2, generated once) on standard input, its output
# into /dev/null, with --frames-in-flight 1, 2 and 3. The runs are
# interleaved (every count once, then again) and each figure is the median
# over the repetitions; start-up cancels, as each repetition times n and 2n
# frames and takes the difference. The ratio column is a count's frame rate
# over that of one at a time in the same repetition, its median.
#
# Beside them the synchronous floor of the same job, measured once per
# repetition between the runs: bench_suite's client-memory floor of Y'CbCr
# 4:2:0 1920x1080 (three planes uploaded, one draw, the read-back into
# client memory, in raw GL), and each count's frame rate over that floor in
# the same repetition, its median ("of floor"). The floor comes from the
# bench_suite of qelfx's build directory (or -b BENCH_SUITE); without one
# those columns stay empty.
#
# usage: scripts/qelfx_in_flight_speed.sh [-n FRAMES] [-r REPETITIONS] [-b BENCH_SUITE] [QELFX]
#        (default: build/tools/qelfx, 30 frames, 5 repetitions; needs ffmpeg)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
frames=30
repetitions=5
suite=
while getopts n:r:b: option; do
    case $option in
        n) frames=$OPTARG ;;
        r) repetitions=$OPTARG ;;
        b) suite=$OPTARG ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
qelfx=${1:-$root/build/tools/qelfx}
[ -n "$suite" ] || suite=$(dirname "$qelfx")/../bench/bench_suite
[ -x "$suite" ] || suite=
floor_row="DoEffect Y'CbCr 4:2:0 1920x1080"
shader="$root/examples/shaders/passthrough.frag"
counts="1 2 3"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v $((2 * frames)) \
    -pix_fmt yuv420p -f yuv4mpegpipe "$work/clip.y4m"

seconds() { # count, frames: the wall time
    local start end
    start=$(date +%s.%N)
    "$qelfx" --frames-in-flight "$1" -s "$shader" -f y4m -o - --frames "$2" - <"$work/clip.y4m" >/dev/null
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}

floor_fps() { # the client-memory floor's frames/s, one short repetition of its row
    "$suite" --only "$floor_row" --reps 1 --rep-seconds 0.5 2>/dev/null |
        awk '/^  client-memory floor Y.CbCr 1920x1080 / { print $(NF - 5) }'
}

for ((r = 0; r < repetitions; ++r)); do
    if [ -n "$suite" ]; then
        floor_fps >>"$work/floor"
    fi
    for count in $counts; do
        one=$(seconds "$count" "$frames")
        two=$(seconds "$count" $((2 * frames)))
        awk -v a="$one" -v b="$two" -v n="$frames" 'BEGIN { printf "%.6f\n", (b - a) / n }' >>"$work/$count"
    done
done

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-44s %10s %10s %10s %10s\n' "qelfx y4m -> y4m 1920x1080 8-bit 4:2:0" "fps" "ratio" "floor" "of floor"
have_floor=0
if [ -s "$work/floor" ] && [ "$(grep -c . "$work/floor")" = "$repetitions" ]; then
    have_floor=1
fi
for count in $counts; do
    paste "$work/1" "$work/$count" | awk '{ print $1 / $2 }' >"$work/ratio"
    floor=- of_floor=-
    if [ $have_floor = 1 ]; then
        paste "$work/floor" "$work/$count" | awk '{ print 1 / ($2 * $1) }' >"$work/of_floor"
        floor=$(median "$work/floor")
        of_floor=$(median "$work/of_floor")
    fi
    awk -v c="$count" -v t="$(median "$work/$count")" -v q="$(median "$work/ratio")" -v f="$floor" \
        -v o="$of_floor" 'BEGIN {
            if (f == "-") { printf "%-44s %10.1f %10.2f %10s %10s\n", "frames in flight " c, 1 / t, q, f, o }
            else { printf "%-44s %10.1f %10.2f %10.1f %10.2f\n", "frames in flight " c, 1 / t, q, f, o } }'
done
if [ $have_floor = 0 ]; then
    echo "(no floor: ${suite:-bench_suite not built} did not measure it)"
fi
