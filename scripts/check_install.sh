#!/bin/sh
# Checks what a host developer gets from an install, using nothing of the
# source tree but the check's own small hosts (tests/install/):
#   1. cmake --install of BUILD into a scratch prefix; every installed header
#      compiles alone (the effect library's with Eigen and epoxy added);
#   2. the README's small host, as installed, builds with pkg-config (only
#      the prefix's modules visible: the host face needs nothing else) and
#      with CMake (Eigen and pkg-config switched off), and runs;
#   3. the effect library's face builds with pkg-config and with CMake's
#      kelvo component, and runs; a host finds the factory with dlopen/dlsym;
#   4. the installed qelfx finds the examples by name, also once the prefix
#      has moved;
#   5. make package; the Debian package installs, the same hosts build
#      against /usr and run, and the package is removed again.
# Usage: scripts/check_install.sh [BUILD]   (BUILD already built, default build)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build}
work="build-install"
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
prefix="$work/prefix"
note() {
    echo "check_install: $*"
}
fail() {
    echo "check_install: FAILED: $*" >&2
    exit 1
}
# Runs a host with its output (the library's log goes to standard error) in
# files of its own, shown only when the host fails.
run() {
    log="$work/run-$(basename "$1")"
    "$@" >"$log.out" 2>"$log.err" || {
        cat "$log.out" "$log.err" >&2
        fail "$*"
    }
    note "  $(basename "$1"): $(tail -n 1 "$log.out" | grep . || echo ok)"
}
cxx=${CXX:-c++}
cxxflags="-std=c++17 -Wall -Wextra -Werror"

note "installing $build into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
pcdir=$(dirname "$(find "$prefix" -name QelOpenGLEffectMgr.pc)")
libdir=$(dirname "$pcdir")
[ -f "$libdir/libQelOpenGLEffectMgr.so" ] || fail "no library in $libdir"
examples="$prefix/share/QelOpenGLEffectMgr/examples"
for file in shaders/vignette.frag host/small_host.cpp host/CMakeLists.txt; do
    [ -f "$examples/$file" ] || fail "examples/$file is not installed"
done

check_headers() {
    # $1: include root; the rest: extra flags for the effect library.
    root=$1
    shift
    count=0
    for header in $(cd "$root" && find QelOpenGLEffectMgr kelvo -name '*.h' | sort); do
        extra=""
        case "$header" in kelvo/*) extra="$*" ;; esac
        printf '#include <%s>\n#include <%s>\n' "$header" "$header" >"$work/one_header.cpp"
        # shellcheck disable=SC2086
        $cxx $cxxflags -fsyntax-only -I"$root" $extra "$work/one_header.cpp" ||
            fail "$header does not compile alone"
        count=$((count + 1))
    done
    note "$count installed headers compile alone"
}
gl_flags=$(pkg-config --cflags epoxy eigen3)
# shellcheck disable=SC2086
check_headers "$prefix/include" $gl_flags

note "host interface through pkg-config, with nothing but the prefix's modules"
requires=$(PKG_CONFIG_LIBDIR="$pcdir" pkg-config --print-requires QelOpenGLEffectMgr)
[ -z "$requires" ] || fail "the host face requires $requires"
host_flags=$(PKG_CONFIG_LIBDIR="$pcdir" pkg-config --cflags --libs QelOpenGLEffectMgr)
# shellcheck disable=SC2086
$cxx $cxxflags "$examples/host/small_host.cpp" -o "$work/small_host_pc" $host_flags -Wl,-rpath,"$libdir"
run "$work/small_host_pc" "$examples/shaders/vignette.frag"
# Its own QXLog, defined after the header, receives the library's messages.
grep -q "^library: OpenGL Properties" "$work/run-small_host_pc.err" || fail "the host's log sink got nothing"

note "host interface through CMake, Eigen and pkg-config switched off"
cmake --no-warn-unused-cli -S "$examples/host" -B "$work/small_host_cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_DISABLE_FIND_PACKAGE_Eigen3=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON >"$work/cmake-host.log" ||
    fail "configuring the small host, see $work/cmake-host.log"
cmake --build "$work/small_host_cmake" >>"$work/cmake-host.log"
run "$work/small_host_cmake/small_host" "$examples/shaders/vignette.frag"

note "effect library through pkg-config and through the CMake component; dlopen"
kelvo_flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs QelOpenGLEffectMgr-kelvo)
# shellcheck disable=SC2086
$cxx $cxxflags tests/install/kelvo_host.cpp -o "$work/kelvo_host_pc" $kelvo_flags -Wl,-rpath,"$libdir"
run "$work/kelvo_host_pc" "$examples/shaders/passthrough.frag"
cmake -S tests/install -B "$work/hosts_cmake" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake-hosts.log" ||
    fail "configuring the install hosts, see $work/cmake-hosts.log"
cmake --build "$work/hosts_cmake" >>"$work/cmake-hosts.log"
run "$work/hosts_cmake/kelvo_host" "$examples/shaders/passthrough.frag"
run "$work/hosts_cmake/dlopen_host" "$libdir/libQelOpenGLEffectMgr.so.1" "$examples/shaders/vignette.frag"

note "installed qelfx -s vignette, in place and after moving the prefix"
"$build/tools/make_test_card" "$work/card.png"
run "$prefix/bin/qelfx" -s vignette --float strength=0.8 -o "$work/vignette.png" "$work/card.png"
mv "$prefix" "$work/moved"
run "$work/moved/bin/qelfx" -s vignette.frag --float strength=0.5 -o "$work/vignette-moved.png" "$work/card.png"
for image in vignette.png vignette-moved.png; do
    [ -s "$work/$image" ] || fail "qelfx wrote no $image"
done

note "make package"
make package PACKAGE_BUILD=build-package >"$work/package.log" 2>&1 || {
    tail -30 "$work/package.log" >&2
    fail "make package, see $work/package.log"
}
deb=$(ls build-package/*.deb)
dpkg-deb -c "$deb" >"$work/package-contents.txt"
for path in usr/bin/qelfx usr/include/QelOpenGLEffectMgr/QelOpenGLEffect.h usr/include/kelvo/effect_chain.h \
    QelOpenGLEffectMgr.pc QelOpenGLEffectMgr-kelvo.pc QelOpenGLEffectMgrConfig.cmake libQelOpenGLEffectMgr.so.1 \
    usr/share/QelOpenGLEffectMgr/examples/shaders/vignette.frag \
    usr/share/QelOpenGLEffectMgr/examples/host/small_host.cpp; do
    grep -q "$path" "$work/package-contents.txt" || fail "$deb lacks $path"
done

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
package=$(dpkg-deb -f "$deb" Package)
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "installed"; then
    fail "$package is installed on this machine already; remove it first"
fi
# shellcheck disable=SC2064
trap "$SUDO dpkg --purge $package >/dev/null" EXIT
note "installing $deb"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "./$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "installing $deb"; }
shared=/usr/share/QelOpenGLEffectMgr/examples
# shellcheck disable=SC2046,SC2086
$cxx $cxxflags "$shared/host/small_host.cpp" -o "$work/small_host_deb" $(pkg-config --cflags --libs QelOpenGLEffectMgr)
run "$work/small_host_deb" "$shared/shaders/vignette.frag"
cmake -S "$shared/host" -B "$work/small_host_deb_cmake" >"$work/cmake-deb.log"
cmake --build "$work/small_host_deb_cmake" >>"$work/cmake-deb.log"
run "$work/small_host_deb_cmake/small_host" "$shared/shaders/vignette.frag"
cmake -S tests/install -B "$work/hosts_deb_cmake" >"$work/cmake-deb-hosts.log"
cmake --build "$work/hosts_deb_cmake" >>"$work/cmake-deb-hosts.log"
run "$work/hosts_deb_cmake/kelvo_host" "$shared/shaders/passthrough.frag"
run "$work/hosts_deb_cmake/dlopen_host" libQelOpenGLEffectMgr.so.1 "$shared/shaders/vignette.frag"
run /usr/bin/qelfx -s vignette --float strength=0.8 -o "$work/vignette-deb.png" "$work/card.png"
[ -s "$work/vignette-deb.png" ] || fail "the packaged qelfx wrote no image"
note "all install checks passed"
