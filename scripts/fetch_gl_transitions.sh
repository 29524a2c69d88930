#!/bin/sh
# Fetches the public gl-transitions collection (npm package gl-transitions
# 1.71.0, MIT licence) with npm, checks the tarball against its pinned
# SHA-256 before anything of it is unpacked, and puts its transitions/*.glsl
# (GLSL text only: nothing of the package is run) into DIRECTORY.
#
#   scripts/fetch_gl_transitions.sh DIRECTORY
#
# The form tests then run every one of them:
#   QELFX_GL_TRANSITIONS_DIR=DIRECTORY build/tests/shader_forms_test
set -eu
version=1.71.0
sha256=25d4ca522e9af1fbad3054bd4c7683fae5264949111cce0f14ff1d2e81148ea3
target=${1:?usage: fetch_gl_transitions.sh DIRECTORY}

if ! command -v npm >/dev/null 2>&1; then
    echo "fetch_gl_transitions: npm is missing (scripts/bootstrap.sh installs it)" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "gl-transitions@$version" >/dev/null)
tarball="$work/gl-transitions-$version.tgz"
got=$(sha256sum "$tarball" | cut -d' ' -f1)
if [ "$got" != "$sha256" ]; then
    echo "fetch_gl_transitions: gl-transitions-$version.tgz has SHA-256 $got, not $sha256; refused" >&2
    exit 1
fi
mkdir -p "$target"
tar -xzf "$tarball" -C "$work" package/transitions package/LICENSE
cp "$work"/package/transitions/*.glsl "$work/package/LICENSE" "$target"/
echo "fetch_gl_transitions: $(ls "$target"/*.glsl | wc -l) transitions in $target"
