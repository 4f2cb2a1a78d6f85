#!/usr/bin/env bash
# Installs what is missing, builds with tests and benchmarks, runs every test
# and then fuzzes each decoder for a bounded time.
#
# The tests run many to a process, as the test binary runs them: one shard per
# core, side by side, each a process that runs its share in an order shuffled
# by one seed. A test that passes only in a process of its own fails here, and
# one that passes only after another fails in some orders. The seed is
# printed; QUORVEX_TEST_SEED=<seed> runs the same orders again
# (QUORVEX_TEST_SHARDS sets the number of shards, which the orders depend on
# too).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/install-deps.sh"
# Modules point one way: an include into the same layer or one above fails the run before anything builds.
"$root/scripts/check-layers.sh"
# A compiler warning fails the build, so that none creeps in unseen. GCC does not warn about
# the system headers' own code: what it places in one was inlined into ours, and is mended
# or silenced per source like any other.
"$root/scripts/build.sh" RelWithDebInfo -DQUORVEX_TESTS=ON -DQUORVEX_BENCH=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
# The real ClickHouse engine of the history tests (chDB, pinned by the lock file). Not `npm ci`: it
# refuses a lock without chDB's optional builds for other platforms, which the registry does not have.
gateway="$root/tests/support/clickhouse-gateway"
if ! cmp -s "$gateway/package-lock.json" "$gateway/node_modules/.installed-lock.json"; then
    (cd "$gateway" && npm install --no-audit --no-fund && cp package-lock.json node_modules/.installed-lock.json)
fi

tests="$root/build/relwithdebinfo/tests/quorvex_tests"
shards="${QUORVEX_TEST_SHARDS:-$(nproc)}"
# GoogleTest takes seeds from 1 to 99999 (0 would mean "from the clock", unprinted).
seed="${QUORVEX_TEST_SEED:-$(( (RANDOM * 32768 + RANDOM) % 99999 + 1 ))}"
# A shard that hangs is ended after this long; the test it was in is named below.
shard_limit="${QUORVEX_TEST_SHARD_LIMIT:-20m}"
logs="$root/build/relwithdebinfo/test-shards"
rm -rf "$logs"
mkdir -p "$logs"

echo "Running the tests in $shards shards, shuffled with seed $seed (QUORVEX_TEST_SEED=$seed QUORVEX_TEST_SHARDS=$shards repeats the orders)"
started=$SECONDS
for ((i = 0; i < shards; i++)); do
    (
        cd "$logs"
        status=0
        GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$i" timeout -k 30s "$shard_limit" \
            "$tests" --gtest_shuffle --gtest_random_seed="$seed" --gtest_color=no >"shard-$i.log" 2>&1 || status=$?
        echo "$status" >"shard-$i.status"
    ) &
done
wait
echo "The shards took $((SECONDS - started)) s"

passed=0
failed=0
for ((i = 0; i < shards; i++)); do
    log="$logs/shard-$i.log"
    status="$(cat "$logs/shard-$i.status")"
    ok="$(grep -c '^\[       OK \] ' "$log" || true)"
    # A verdict line ends with the test's time; the summary's list of names does not.
    bad="$(grep -cE '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$log" || true)"
    planned="$(sed -nE 's/^\[==========\] Running ([0-9]+) tests? from .*/\1/p' "$log" | head -n 1)"
    passed=$((passed + ok))
    failed=$((failed + bad))
    if [[ "$status" == 0 ]]; then
        continue
    fi
    command="GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i $tests --gtest_shuffle --gtest_random_seed=$seed"
    if ! grep -q '^\[==========\] .* ran\.' "$log"; then
        # The shard ended before its summary: a crash, an abort, or the time limit.
        running="$({ grep -E '^\[ RUN      \] |^\[       OK \] |^\[  FAILED  \] ' "$log" || true; } | tail -n 1 |
            sed -nE 's/^\[ RUN      \] (.*)/\1/p')"
        left=$(( ${planned:-0} - ok - bad ))
        # One at least: a shard that died before it said how many it would run.
        ((left > 0)) || left=1
        failed=$((failed + left))
        echo
        echo "=== shard $i of $shards ended with status $status${running:+ in $running}; $left of its ${planned:-?} tests did not pass or did not run"
        echo "    again: $command"
        tail -n 60 "$log"
        continue
    fi
    echo
    if ((bad == 0)); then
        # Every test passed, and yet the process failed (on its way out).
        failed=$((failed + 1))
        echo "=== shard $i of $shards ended with status $status after its tests; counted as one failure (again: $command)"
        tail -n 30 "$log"
        continue
    fi
    echo "=== shard $i of $shards: failed tests (again: $command)"
    # Each failed test's own output, from its start to its verdict.
    grep -E '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$log" | sed -E 's/^\[  FAILED  \] ([^ ,]+).*/\1/' |
        while read -r name; do
            awk -v name="$name" '
                $0 == "[ RUN      ] " name { on = 1 }
                on { print }
                on && index($0, "[  FAILED  ] " name) == 1 { exit }
            ' "$log"
        done
done

# Fuzzing only after every test passed, as before; its failure counts as one.
if [[ -f "$root/scripts/fuzz.sh" ]] && ((failed == 0)); then
    if ! bash "$root/scripts/fuzz.sh" 30; then
        failed=$((failed + 1))
        echo "fuzzing failed: counted as one failure"
    fi
fi

echo
echo "$passed passed, $failed failed"
((failed == 0))
