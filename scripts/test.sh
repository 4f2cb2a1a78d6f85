#!/usr/bin/env bash
# Installs what is missing, builds with tests and benchmarks, runs every test
# and then fuzzes each decoder for a bounded time.
#
# The tests run many to a process, as the test binary runs them: one shard per
# core, side by side, each a process that runs its share in an order shuffled
# by one seed (scripts/test-shards.sh). A test that passes only in a process of
# its own fails here, and one that passes only after another fails in some
# orders. The seed is printed; QUORVEX_TEST_SEED=<seed> runs the same orders
# again (QUORVEX_TEST_SHARDS sets the number of shards, which the orders depend
# on too). A shard that ran fewer tests than it planned fails the run, and so
# does a run in which no test ran.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/install-deps.sh"
# Modules point one way: an include into the same layer or one above fails the run before anything builds.
"$root/scripts/check-layers.sh"
# The functions that reset what the server keeps for its life (named …_for_tests) are the test runner's alone.
"$root/scripts/check-test-only.sh"
# A compiler warning fails the build, so that none creeps in unseen. GCC does not warn about
# the system headers' own code: what it places in one was inlined into ours, and is mended
# or silenced per source like any other.
"$root/scripts/build.sh" RelWithDebInfo -DQUORVEX_TESTS=ON -DQUORVEX_BENCH=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
# The real ClickHouse engine of the history tests.
"$root/scripts/install-test-engine.sh"

# The shards' own closing line gives way to the one below, which counts the
# fuzzing too; a run that did not get as far as its counts (a bad setting)
# counts as one failure.
logs="$root/build/relwithdebinfo/test-shards"
rm -f "$logs/counts"
"$root/scripts/test-shards.sh" "$root/build/relwithdebinfo/tests/quorvex_tests" "$logs" |
    grep --line-buffered -v -E '^[0-9]+ passed, [0-9]+ failed' || true
passed=0
failed=1
skipped=0
if [[ -f "$logs/counts" ]]; then
    read -r passed failed skipped <"$logs/counts"
fi

# Fuzzing only after every test passed, as before; its failure counts as one.
if [[ -f "$root/scripts/fuzz.sh" ]] && ((failed == 0)); then
    if ! bash "$root/scripts/fuzz.sh" 30; then
        failed=$((failed + 1))
        echo "fuzzing failed: counted as one failure"
    fi
fi

echo
summary="$passed passed, $failed failed"
((skipped == 0)) || summary+=", $skipped skipped"
echo "$summary"
((failed == 0))
