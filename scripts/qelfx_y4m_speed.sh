#!/bin/bash
# qelfx's own frame rate at 1920 x 1080: `qelfx -s passthrough` from a y4m
# file of 8 or 10 bits (4:2:0) to a y4m stream and to raw RGBA, both into
# /dev/null, for each qelfx given (e.g. one built before a change and one
# after), all in one run: the runs are interleaved (every program, format
# and depth once, then again) and each figure is the median over the
# repetitions. Start-up cancels: each repetition times n and 2n frames of
# the same clip and takes the difference. The ratio column is y4m out over
# raw RGBA out of the same program and depth, per repetition, its median.
#
# usage: scripts/qelfx_y4m_speed.sh [-n FRAMES] [-r REPETITIONS] [QELFX...]
#        (default: build/tools/qelfx, 30 frames, 5 repetitions; needs ffmpeg)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
frames=30
repetitions=5
while getopts n:r: option; do
    case $option in
        n) frames=$OPTARG ;;
        r) repetitions=$OPTARG ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=("$root/build/tools/qelfx")
shader="$root/examples/shaders/passthrough.frag"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for depth in 8 10; do
    pix_fmt=yuv420p
    [ $depth = 8 ] || pix_fmt=yuv420p10le
    ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v $((2 * frames)) \
        -pix_fmt $pix_fmt -strict -1 -f yuv4mpegpipe "$work/clip$depth.y4m"
done

seconds() { # program, format, depth, frames: the wall time, or "refused"
    local start end
    start=$(date +%s.%N)
    if ! "$1" -s "$shader" -f "$2" -o /dev/null --frames "$4" "$work/clip$3.y4m" 2>/dev/null; then
        echo refused
        return
    fi
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}

# results/<program index>-<format>-<depth>: one time per frame (s) per repetition
mkdir -p "$work/results"
for ((r = 0; r < repetitions; ++r)); do
    for p in "${!programs[@]}"; do
        for depth in 8 10; do
            for format in y4m rgba; do
                # An older qelfx names raw RGBA -f raw only.
                f=$format
                [ $f = rgba ] && ! "${programs[$p]}" --help | grep -q rgba64le && f=raw
                one=$(seconds "${programs[$p]}" "$f" $depth "$frames")
                two=$(seconds "${programs[$p]}" "$f" $depth $((2 * frames)))
                if [ "$one" = refused ] || [ "$two" = refused ]; then
                    echo refused >>"$work/results/$p-$format-$depth"
                    continue
                fi
                awk -v a="$one" -v b="$two" -v n="$frames" 'BEGIN { printf "%.6f\n", (b - a) / n }' \
                    >>"$work/results/$p-$format-$depth"
            done
        done
    done
done

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-44s %5s %12s %12s %10s\n' "qelfx" "bits" "y4m fps" "rgba fps" "y4m/rgba"
for p in "${!programs[@]}"; do
    for depth in 8 10; do
        if grep -q refused "$work/results/$p-y4m-$depth" "$work/results/$p-rgba-$depth"; then
            printf '%-44s %5s %12s\n' "${programs[$p]}" $depth "(refused)"
            continue
        fi
        paste "$work/results/$p-y4m-$depth" "$work/results/$p-rgba-$depth" | awk '{ print $2 / $1 }' >"$work/ratio"
        y4m=$(median "$work/results/$p-y4m-$depth")
        rgba=$(median "$work/results/$p-rgba-$depth")
        awk -v p="${programs[$p]}" -v d=$depth -v y="$y4m" -v r="$rgba" -v q="$(median "$work/ratio")" \
            'BEGIN { printf "%-44s %5s %12.1f %12.1f %10.2f\n", p, d, 1 / y, 1 / r, q }'
    done
done
