#!/bin/bash
# Runs the HDR pipelines that the README prints (between its
# "<!-- ci: hdr-pipelines -->" and "<!-- /ci -->" markers), as printed, on
# short generated 10-bit BT.2020 clips: hlg.mkv (HLG) and pq.mkv (PQ), made
# by ffmpeg's zimg scaler from its test source with SDR white at 203 cd/m^2,
# of even size (ffmpeg's YUV4MPEG2 writer cuts odd-sized frames past 8
# bits). Checks:
#   - the HLG line gives 10-bit HLG-tagged frames, all of them, and with the
#     pass-through snippet in place of its effect the HLG picture itself
#     (10 bits in and out: within a code or so of the clip);
#   - the PQ line gives SDR frames much nearer ffmpeg's own zscale+tonemap
#     result than the same codes read as SDR without their colour, and so
#     does the HLG clip run into SDR the same way.
# The SDR frames are compared at 16 bits, as qelfx writes them from a 10-bit
# input. With a picture name, the clips are 320 x 180 and the first frame of
# each way into SDR goes into that picture (HLG above PQ; read as SDR, qelfx,
# ffmpeg), as docs/hdr-tone-mapping.png is made.
#
# usage: scripts/check_hdr_pipelines.sh [DIRECTORY OF qelfx [PICTURE.png]]
#        (needs ffmpeg with zscale)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
qelfx_dir=$(cd "${1:-$root/build/tools}" && pwd)
export PATH="$qelfx_dir:$PATH"
picture=${2:+$(cd "$(dirname "$2")" && pwd)/$(basename "$2")}
frames=5
size=64x36
# The picture's larger frame has most of its area in saturated bars, where
# ffmpeg's mobius curve without desaturation and this library's hue-keeping
# gamut mapping part most: its figures are printed, not checked.
[ -z "$picture" ] || size=320x180

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk '/<!-- ci: hdr-pipelines -->/ { on = 1; next }
     /<!-- \/ci -->/ { on = 0 }
     on && /^    / { print substr($0, 5); next }
     on && /^$/ { print "" }' "$root/README.md" |
    awk -v dir="$work" 'BEGIN { n = 0; open_ = 0 }
         /^$/ { if (open_) { close(file); open_ = 0 } next }
         { if (!open_) { n++; file = dir "/pipeline" n ".sh"; open_ = 1 } print > file }'
count=$(ls "$work"/pipeline*.sh 2>/dev/null | wc -l)
if [ "$count" -ne 2 ]; then
    echo "check_hdr_pipelines: expected 2 HDR pipelines in the README, found $count" >&2
    exit 1
fi

fail() {
    echo "check_hdr_pipelines: $*" >&2
    exit 1
}

psnr() {
    ffmpeg -nostdin -loglevel info -i "$1" -i "$2" -lavfi "[0:v]settb=1/10,setpts=N[a];[1:v]settb=1/10,setpts=N[b];[a][b]psnr" -f null - 2>&1 |
        sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p' | tail -n 1
}

at_least() { # value, bound
    awk -v v="$1" -v b="$2" 'BEGIN { exit !(v == "inf" || v + 0 >= b + 0) }'
}

cd "$work"
for transfer in arib-std-b67 smpte2084; do
    name=$([ "$transfer" = smpte2084 ] && echo pq || echo hlg)
    ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=$size:rate=25 -frames:v $frames \
        -vf "zscale=transferin=bt709:primariesin=bt709:matrixin=bt709:rangein=tv:transfer=$transfer:primaries=bt2020:matrix=bt2020nc:range=tv:npl=203,format=yuv420p10le" \
        -color_trc "$transfer" -color_primaries bt2020 -colorspace bt2020nc -c:v ffv1 "$name.mkv"
done

run() { # a pipeline script; its messages only when it fails
    bash -o pipefail "$1" 2>"$1.log" || {
        cat "$1.log" >&2
        fail "$1 failed: $(tr '\n' ' ' <"$1")"
    }
}

# HLG in, HLG out.
run pipeline1.sh
dims=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of default=nw=1 hlg.mkv | sort | tr '\n' ' ')
tags=$(ffprobe -v error -select_streams v:0 -show_entries stream=pix_fmt,color_transfer,width,height,nb_frames \
    -count_frames -show_entries stream=nb_read_frames -of default=nw=1 hlg-out.mkv | sort | tr '\n' ' ')
for want in "pix_fmt=yuv420p10le" "color_transfer=arib-std-b67" $dims "nb_read_frames=$frames"; do
    case " $tags" in *" $want "*) ;; *) fail "hlg-out.mkv: expected $want, got $tags" ;; esac
done
grep -q -- "-pix_fmt yuv420p10le -strict -1" pipeline1.sh || fail "the HLG pipeline does not hand qelfx 10 bits"
sed 's/-s vignette --float strength=0.6/-s passthrough/; s/hlg-out.mkv/hlg-same.mkv/' pipeline1.sh > same.sh
grep -q passthrough same.sh || fail "the HLG pipeline does not read -s vignette --float strength=0.6"
run same.sh
kept=$(psnr hlg-same.mkv hlg.mkv)
# An error of one 10-bit code in every sample would be 60 dB.
at_least "$kept" 60 || fail "HLG through the pass-through snippet: PSNR $kept dB against the clip, below 60"

# Into SDR, against ffmpeg's tone mapping and against no colour at all: the
# PQ line as printed, the HLG clip the same way.
run pipeline2.sh
[ "$(ls sdr-*.png | wc -l)" -eq $frames ] || fail "expected $frames SDR frames"
grep -q -- "-pix_fmt yuv420p10le -strict -1" pipeline2.sh || fail "the PQ pipeline does not hand qelfx 10 bits"
sed 's/pq.mkv/hlg.mkv/; s/--transfer pq/--transfer hlg/; s/sdr-%04d/hlg-sdr-%04d/' pipeline2.sh > hlg-sdr.sh
run hlg-sdr.sh
report=""
for name in pq hlg; do
    mapped_frames=$([ $name = pq ] && echo sdr || echo hlg-sdr)
    ffmpeg -nostdin -loglevel error -i $name.mkv \
        -vf "zscale=t=linear:npl=203,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=mobius:desat=0,zscale=t=iec61966-2-1:m=bt709:r=pc,format=rgb48be" \
        $name-reference-%04d.png
    ffmpeg -nostdin -loglevel error -i $name.mkv -pix_fmt yuv420p10le -strict -1 -f yuv4mpegpipe - |
        qelfx -s passthrough --matrix 2020 -o $name-plain-%04d.png -
    mapped=$(psnr $mapped_frames-%04d.png $name-reference-%04d.png)
    plain=$(psnr $name-plain-%04d.png $name-reference-%04d.png)
    report="$report; $name into SDR $mapped dB from ffmpeg's tone mapping (codes as SDR: $plain dB)"
    [ -z "$picture" ] || continue
    at_least "$mapped" 25 || fail "$name into SDR: PSNR $mapped dB against ffmpeg's tone mapping, below 25"
    at_least "$mapped" "$(awk -v p="$plain" 'BEGIN { print p + 5 }')" ||
        fail "$name into SDR: $mapped dB against ffmpeg's tone mapping, not 5 above the $plain of the codes read as SDR"
done

if [ -n "$picture" ]; then
    ffmpeg -nostdin -loglevel error \
        -i hlg-plain-0001.png -i hlg-sdr-0001.png -i hlg-reference-0001.png \
        -i pq-plain-0001.png -i sdr-0001.png -i pq-reference-0001.png \
        -filter_complex "[0][1][2]hstack=3,format=rgb24[top];[3][4][5]hstack=3,format=rgb24[bottom];[top][bottom]vstack" \
        -frames:v 1 -y "$picture"
fi
echo "check_hdr_pipelines: HLG kept at $kept dB$report"
