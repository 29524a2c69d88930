#!/bin/bash
# What a pass-through loses: y4m streams of every depth, chroma format,
# range and siting tag through `qelfx -s passthrough -f y4m`, once and ten
# times piped one into the next, beside ffmpeg's own yuv -> rgb -> yuv
# conversion of the same planes (to rgb24 for 8-bit clips, rgb48le for
# deeper ones), in code values of the clip's depth: the largest and the mean
# difference over every sample of every plane. The clips are smooth
# saturated content and ffmpeg's testsrc2 at 321 x 181; the cases and the
# measurement are the test qelfx_passthrough_test's, whose lines this
# prints as a table.
#
# usage: scripts/passthrough_loss.sh [BUILD]   (needs ffmpeg; BUILD defaults to build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
program="$build/tests/qelfx_passthrough_test"
if [ ! -x "$program" ]; then
    echo "passthrough_loss: no $program: build with -DQELFX_BUILD_TESTS=ON first" >&2
    exit 1
fi
command -v ffmpeg >/dev/null || { echo "passthrough_loss: needs ffmpeg" >&2; exit 1; }
printf '%-27s %5s  %-17s  %-17s  %-19s\n' "case" "bits" "qelfx, one pass" "ten generations" "ffmpeg yuv>rgb>yuv"
printf '%-27s %5s  %-17s  %-17s  %-19s\n' "" "" "max    mean" "max    mean" "max      mean"
"$program" 2>&1 | awk -F'|' '/^passthrough-loss/ {
        split($4, q, " "); split($5, t, " "); split($6, f, " ")
        gsub(/ /, "", $2); bits = $3; gsub(/[^0-9]/, "", bits)
        printf "%-27s %5s  %3s %8s     %3s %8s     %5s %9s\n", $2, bits, q[3], q[5], t[4], t[6], f[4], f[6]
    }
    /library drift/ { drift = drift "  " $0 "\n" }
    /FAILED/ { failed = 1 }
    END { if (drift != "") printf "\n%s", drift; exit failed }'
