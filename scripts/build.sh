#!/usr/bin/env bash
# Configures and builds quorvex with Ninja into build/<type in lower case>.
# Usage: scripts/build.sh [Release|Debug|RelWithDebInfo|MinSizeRel] [extra CMake arguments...]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_type="${1:-Release}"
if [[ $# -gt 0 ]]; then
    shift
fi
build_dir="$root/build/${build_type,,}"

# Precompiled headers embed macros and time stamps that ccache would otherwise
# take as reasons to miss.
export CCACHE_SLOPPINESS=pch_defines,time_macros
# Paths inside the checkout are hashed relative to it, so that another clone of
# the same sources (CI's, a second work tree) reuses what this one compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "$@"
cmake --build "$build_dir"
