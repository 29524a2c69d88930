#!/bin/bash
# Runs the ffmpeg pipelines that the README prints (between its
# "<!-- ci: pipelines -->" and "<!-- /ci -->" markers), as printed, on short
# generated clips of odd size (4:2:0 left-sited limited range, and full
# range), and checks their frames against the same snippets run by qelfx on
# the reference decode of the clip as PNG frames: scrambled sizes, lost
# frames, a lost siting or range tag, or red and blue exchanged on the way
# through the pipes fall far below the bounds.
#
# The reference decode is qelfx's own pass-through of the clip, and it is
# checked first against an independent one: ffmpeg's zimg scaler decoding
# the stated siting, matrix and range, which needs even sizes (odd sizes are
# covered by the test suite's textbook decode). The two agree to about 60
# dB; half a chroma sample of siting, or a wrong range, costs 30.
#
# Names are changed in the printed lines: in.mp4 is the generated clip (a
# .y4m, so that its tags are exactly the ones under test), and out.mp4 is
# out.y4m (out-10bit.mp4 is out-10bit.y4m, with the -strict -1 that ffmpeg's
# y4m writer needs past 8 bits), because ffmpeg's default H.264 encoder
# refuses odd sizes and a lossless output keeps the check about qelfx.
#
# The 10-bit pipeline runs on clips of even size: ffmpeg's y4m writer cuts
# the rows of odd-sized frames past 8 bits (the test suite writes its own
# odd-sized deep clips).
#
# usage: scripts/check_readme_pipelines.sh [DIRECTORY OF qelfx]   (needs ffmpeg)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
qelfx_dir=$(cd "${1:-$root/build/tools}" && pwd)
export PATH="$qelfx_dir:$PATH"
frames=5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The pipelines: indented lines between the markers, one per paragraph.
awk '/<!-- ci: pipelines -->/ { on = 1; next }
     /<!-- \/ci -->/ { on = 0 }
     on && /^    / { print substr($0, 5); next }
     on && /^$/ { print "" }' "$root/README.md" |
    awk -v dir="$work" 'BEGIN { n = 0; open_ = 0 }
         /^$/ { if (open_) { close(file); open_ = 0 } next }
         { if (!open_) { n++; file = dir "/pipeline" n ".sh"; open_ = 1 } print > file }'
count=$(ls "$work"/pipeline*.sh 2>/dev/null | wc -l)
if [ "$count" -ne 5 ]; then
    echo "check_readme_pipelines: expected 5 pipelines in the README, found $count" >&2
    exit 1
fi

# PSNR of two videos or image sequences, the average over all frames.
psnr() {
    ffmpeg -nostdin -loglevel info -i "$1" -i "$2" -lavfi "[0:v]settb=1/10,setpts=N[a];[1:v]settb=1/10,setpts=N[b];[a][b]psnr" -f null - 2>&1 |
        sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p' | tail -n 1
}

frame_count() {
    ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"
}

check() { # name, output, reference, lowest PSNR
    local value count min_psnr=$4 output=$2
    count=$(frame_count "$2")
    case "$2" in
        *.y4m)
            # Compared as qelfx decodes it: ffmpeg's own conversion of
            # full-range Y'CbCr to RGB inside the comparison is off by more
            # than what is measured here.
            qelfx -s "$root/examples/shaders/passthrough.frag" --depth 8 -o "$2-%04d.png" "$2"
            output="$2-%04d.png"
            ;;
    esac
    value=$(psnr "$output" "$3")
    echo "  $1: $count frames, PSNR $value dB against the reference"
    if [ "$count" != "$frames" ]; then
        echo "check_readme_pipelines: $1 gave $count frames instead of $frames" >&2
        exit 1
    fi
    if [ -z "$value" ] || { [ "$value" != "inf" ] && awk -v v="$value" -v m="$min_psnr" 'BEGIN { exit !(v < m) }'; }; then
        echo "check_readme_pipelines: $1 is below $min_psnr dB" >&2
        exit 1
    fi
}

make_clip() { # name, extra scale options, extra output options, size (321:241 unless given)
    local dir="$work/$1"
    mkdir -p "$dir"
    ln -s "$root/examples" "$dir/examples"
    # shellcheck disable=SC2086
    ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x240:rate=10 -frames:v $frames \
        -vf "scale=${4:-321:241}$2" -pix_fmt yuv420p -chroma_sample_location left $3 -f yuv4mpegpipe "$dir/in.y4m"
    head -n 1 "$dir/in.y4m"
}

# The pipeline's commands with the clip's names (see the top).
localise() { # script
    sed -e 's/in\.mp4/in.y4m/g' -e 's/out\.mp4/out.y4m/g' -e 's/out-10bit\.mp4/-strict -1 out-10bit.y4m/g' "$1"
}

run_clip() { # name, header tags the clip must carry
    local dir="$work/$1" header
    header=$(head -n 1 "$dir/in.y4m")
    for tag in $2; do
        case " $header " in
            *" $tag "*) ;;
            *) echo "check_readme_pipelines: the $1 clip lacks $tag: $header" >&2; exit 1 ;;
        esac
    done
    echo "clip $1: $header"
    for script in "$work"/pipeline*.sh; do
        if grep -q yuv420p10le "$script"; then
            continue # on an even clip, by run_ten_bit_clip
        fi
        localise "$script" >"$dir/$(basename "$script")"
        echo "  running: $(tr '\n' ' ' <"$dir/$(basename "$script")")"
        (cd "$dir" && bash -o pipefail "$(basename "$script")" 2>"$dir/log") || {
            cat "$dir/log" >&2
            exit 1
        }
    done
    (
        cd "$dir"
        qelfx -s examples/shaders/passthrough.frag -o ref-%04d.png in.y4m
        qelfx -s examples/shaders/greyscale.frag -o grey-%04d.png ref-%04d.png
        qelfx -s examples/shaders/sharpen.frag -o sharp-%04d.png ref-%04d.png
        qelfx -s examples/shaders/vignette.frag --float strength=0@0,0.8@4 -o vignette-%04d.png ref-%04d.png
        # The PNG stream holds ffmpeg's own decode of the clip.
        ffmpeg -nostdin -loglevel error -i in.y4m ffmpeg-%04d.png
        qelfx -s examples/shaders/vignette.frag --float strength=0.5 -o shot-ref-%04d.png ffmpeg-%04d.png
        out_header=$(head -n 1 out.y4m)
        for tag in $2; do
            case " $out_header " in
                *" $tag "*) ;;
                *) echo "check_readme_pipelines: out.y4m lacks $tag: $out_header" >&2; exit 1 ;;
            esac
        done
    )
    # The y4m outputs are 4:2:0 again (about 36 dB on the saturated colour
    # edges of the vignette, 55 on grey); PNG frames differ from the
    # reference only where the sharpening amplifies single levels (45 dB).
    check "greyscale pipeline" "$dir/out.y4m" "$dir/grey-%04d.png" 35
    check "sharpen pipeline" "$dir/frame-%04d.png" "$dir/sharp-%04d.png" 45
    check "vignette pipeline" "$dir/vignette.y4m" "$dir/vignette-%04d.png" 32
    # The same pictures through the same snippet: equal but for a lost or
    # damaged frame.
    check "image2pipe pipeline" "$dir/shot-%04d.png" "$dir/shot-ref-%04d.png" 60
}

decode_check() { # name, ffmpeg output options, zimg range
    local dir="$work/decode-$1"
    mkdir -p "$dir"
    # shellcheck disable=SC2086
    ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x240:rate=10 -frames:v 2 \
        -pix_fmt yuv420p -chroma_sample_location left $2 -f yuv4mpegpipe "$dir/in.y4m"
    (
        cd "$dir"
        qelfx -s "$root/examples/shaders/passthrough.frag" -o qelfx-%04d.png in.y4m
        ffmpeg -nostdin -loglevel error -i in.y4m -vf "zscale=chromalin=left:matrixin=170m:rangein=$3:\
transferin=709:primariesin=170m:matrix=gbr:transfer=709:primaries=170m:range=full:filter=bilinear,format=gbrp,\
format=rgb24" zimg-%04d.png
    )
    local saved=$frames
    frames=2
    check "decode of $1" "$dir/qelfx-%04d.png" "$dir/zimg-%04d.png" 50
    frames=$saved
}

# The 10-bit pipeline: its stream stays 10-bit 4:2:0 through qelfx, and its
# frames are the snippet's on the 10-bit decode of the clip, within the
# 10-bit encode's rounding.
run_ten_bit_clip() { # name, header tags the clip must carry
    local dir="$work/$1" script
    script=$(grep -l yuv420p10le "$work"/pipeline*.sh)
    localise "$script" >"$dir/pipeline-10bit.sh"
    echo "clip $1: $(head -n 1 "$dir/in.y4m")"
    echo "  running: $(tr '\n' ' ' <"$dir/pipeline-10bit.sh")"
    (cd "$dir" && bash -o pipefail pipeline-10bit.sh 2>"$dir/log") || {
        cat "$dir/log" >&2
        exit 1
    }
    (
        cd "$dir"
        ffmpeg -nostdin -loglevel error -i in.y4m -pix_fmt yuv420p10le -strict -1 -f yuv4mpegpipe in-10bit.y4m
        qelfx -s examples/shaders/vignette.frag --float strength=0.5 --depth 8 -o vignette10-%04d.png in-10bit.y4m
        out_header=$(head -n 1 out-10bit.y4m)
        for tag in C420p10 $2; do
            case " $out_header " in
                *" $tag "*) ;;
                *) echo "check_readme_pipelines: out-10bit.y4m lacks $tag: $out_header" >&2; exit 1 ;;
            esac
        done
    )
    check "10-bit pipeline" "$dir/out-10bit.y4m" "$dir/vignette10-%04d.png" 45
}

decode_check left-limited "" limited
decode_check left-full "-vf scale=out_range=full -color_range pc" full
make_clip left "" "" >/dev/null
run_clip left "C420mpeg2 XCOLORRANGE=LIMITED"
make_clip full ":out_range=full" "-color_range pc" >/dev/null
run_clip full "C420mpeg2 XCOLORRANGE=FULL"
make_clip ten-bit "" "" 320:240 >/dev/null
run_ten_bit_clip ten-bit "XCOLORRANGE=LIMITED"
# ffmpeg's conversion of a full-range clip to yuv420p10le makes it limited
# range: the 10-bit stream qelfx gets is tagged so, and stays so.
make_clip ten-bit-full ":out_range=full" "-color_range pc" 320:240 >/dev/null
run_ten_bit_clip ten-bit-full "XCOLORRANGE=LIMITED"
echo "check_readme_pipelines: every pipeline passed"
