#!/bin/sh
# Installs what building and testing need, once: a second run with everything
# present returns at once without touching apt.
set -eu

PACKAGES="cmake make g++ pkg-config git \
 libeigen3-dev libepoxy-dev libegl-dev libegl1 libegl-mesa0 libgl1-mesa-dri \
 libgtest-dev libgmock-dev libbenchmark-dev libpng-dev libjpeg62-turbo-dev \
 graphviz clang libclang-rt-14-dev valgrind"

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
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
