#!/bin/sh
# Installs what a build needs, once: a second run with everything present
# returns at once without touching apt.
#   bootstrap.sh demo      the library, qelfx (with its preview page's
#                          HTTP server) and the test-card tool
#   bootstrap.sh package   the above and the Debian packaging tools
#   bootstrap.sh [all]     the above, the tests, benchmarks and CI checkers
#   bootstrap.sh bench     all, and what make bench compares against
set -eu

DEMO_PACKAGES="cmake make g++ pkg-config \
 libeigen3-dev libepoxy-dev libegl-dev libegl1 libegl-mesa0 libgl1-mesa-dri \
 libpng-dev libjpeg62-turbo-dev libcpp-httplib-dev"
PACKAGE_PACKAGES="dpkg-dev file"
TEST_PACKAGES="git libgtest-dev libgmock-dev libbenchmark-dev \
 graphviz clang libclang-rt-14-dev valgrind ffmpeg curl ca-certificates \
 chromium chromium-driver nlohmann-json3-dev"

# "bench": also what make bench compares against (GStreamer's GL elements).
# Not needed to build or test; the bench skips those rows without them.
BENCH_PACKAGES="gstreamer1.0-tools gstreamer1.0-gl gstreamer1.0-plugins-base"

case "${1:-all}" in
    demo) PACKAGES="$DEMO_PACKAGES" ;;
    package) PACKAGES="$DEMO_PACKAGES $PACKAGE_PACKAGES" ;;
    all) PACKAGES="$DEMO_PACKAGES $PACKAGE_PACKAGES $TEST_PACKAGES" ;;
    bench) PACKAGES="$DEMO_PACKAGES $PACKAGE_PACKAGES $TEST_PACKAGES $BENCH_PACKAGES" ;;
    *) echo "bootstrap: unknown set '$1' (demo, package, all or bench)" >&2; exit 2 ;;
esac

missing=""
for pkg in $PACKAGES; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $pkg" ;;
    esac
done

if [ -n "$missing" ]; then
    echo "bootstrap: installing$missing"
    SUDO=""
    if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
