#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one for a bounded time,
# seeded from fuzz/corpus/<target>/ when that folder exists.
#   scripts/fuzz.sh [seconds per target, default 30]
# QUORVEX_FUZZ_BUILD_DIR overrides the build folder (default build-fuzz).
# Fails when a target crashes, leaks, hits undefined behaviour or breaks an
# invariant; the input that did it is kept under <build>/artifacts/<target>/.
set -euo pipefail

seconds="${1:-30}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUORVEX_FUZZ_BUILD_DIR:-$root/build-fuzz}"

# Warnings fail the build here too: clang sees the decoders with other eyes than GCC.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-14 -DQUORVEX_FUZZ=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build "$build"

failed=()
for source in "$root"/fuzz/fuzz_*.cpp; do
    name="$(basename "$source" .cpp)"
    # New inputs go to a working corpus in the build folder; the seeds stay as checked in.
    work="$build/corpus/$name"
    artifacts="$build/artifacts/$name"
    mkdir -p "$work" "$artifacts"
    dirs=("$work")
    if [[ -d "$root/fuzz/corpus/$name" ]]; then dirs+=("$root/fuzz/corpus/$name"); fi

    echo "== $name for ${seconds}s"
    if ! "$build/fuzz/$name" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "${dirs[@]}" 2>"$build/$name.log"; then
        tail -n 40 "$build/$name.log" >&2
        failed+=("$name")
    else
        grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$build/$name.log" || true
    fi
done

if ((${#failed[@]})); then
    echo "fuzzing failed: ${failed[*]} (inputs under $build/artifacts/)" >&2
    exit 1
fi
echo "fuzzing passed: every target ran ${seconds}s without a finding"
