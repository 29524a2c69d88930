#!/bin/bash
# Runs the HDR pipelines that the README prints (between its
# "<!-- ci: hdr-pipelines -->" and "<!-- /ci -->" markers), as printed, on
# short generated 10-bit BT.2020 clips of odd size: hlg.mkv (HLG) and pq.mkv
# (PQ), made by ffmpeg's zimg scaler from its test source with SDR white at
# 203 cd/m^2. Checks:
#   - the HLG line gives 10-bit HLG-tagged frames, all of them, and with the
#     pass-through snippet in place of its effect the HLG picture itself
#     (within the 8-bit round trip of qelfx's streams);
#   - the PQ line gives SDR frames much nearer ffmpeg's own zscale+tonemap
#     result than the same codes read as SDR without their colour.
#
# usage: scripts/check_hdr_pipelines.sh [DIRECTORY OF qelfx]   (needs ffmpeg with zscale)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
qelfx_dir=$(cd "${1:-$root/build/tools}" && pwd)
export PATH="$qelfx_dir:$PATH"
frames=5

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
    ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=63x35:rate=25 -frames:v $frames \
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
size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of default=nw=1 hlg.mkv | sort | tr '\n' ' ')
tags=$(ffprobe -v error -select_streams v:0 -show_entries stream=pix_fmt,color_transfer,width,height,nb_frames \
    -count_frames -show_entries stream=nb_read_frames -of default=nw=1 hlg-out.mkv | sort | tr '\n' ' ')
for want in "pix_fmt=yuv420p10le" "color_transfer=arib-std-b67" $size "nb_read_frames=$frames"; do
    case " $tags" in *" $want "*) ;; *) fail "hlg-out.mkv: expected $want, got $tags" ;; esac
done
sed 's/-s vignette --float strength=0.6/-s passthrough/; s/hlg-out.mkv/hlg-same.mkv/' pipeline1.sh > same.sh
grep -q passthrough same.sh || fail "the HLG pipeline does not read -s vignette --float strength=0.6"
run same.sh
kept=$(psnr hlg-same.mkv hlg.mkv)
at_least "$kept" 40 || fail "HLG through the pass-through snippet: PSNR $kept dB against the clip, below 40"

# PQ into SDR, against ffmpeg's tone mapping and against no colour at all.
run pipeline2.sh
[ "$(ls sdr-*.png | wc -l)" -eq $frames ] || fail "expected $frames SDR frames"
ffmpeg -nostdin -loglevel error -i pq.mkv \
    -vf "zscale=t=linear:npl=203,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=mobius:desat=0,zscale=t=iec61966-2-1:m=bt709:r=pc,format=rgb24" \
    reference-%04d.png
ffmpeg -nostdin -loglevel error -i pq.mkv -pix_fmt yuv444p -f yuv4mpegpipe - |
    qelfx -s passthrough --matrix 2020 -o plain-%04d.png -
mapped=$(psnr sdr-%04d.png reference-%04d.png)
plain=$(psnr plain-%04d.png reference-%04d.png)
at_least "$mapped" 25 || fail "PQ into SDR: PSNR $mapped dB against ffmpeg's tone mapping, below 25"
at_least "$mapped" "$(awk -v p="$plain" 'BEGIN { print p + 5 }')" ||
    fail "PQ into SDR: $mapped dB against ffmpeg's tone mapping, not 5 above the $plain of the codes read as SDR"
echo "check_hdr_pipelines: HLG kept at $kept dB; PQ into SDR $mapped dB from ffmpeg's tone mapping (codes as SDR: $plain dB)"
