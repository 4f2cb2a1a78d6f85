#!/usr/bin/env bash
# Runs a GoogleTest binary in shards side by side and tells how it went: one
# shard per core, each a process that runs its share in an order shuffled by
# one seed. A test that passes only in a process of its own fails here, and
# one that passes only after another fails in some orders.
#
# The last line is "N passed, N failed"; the status is 0 only when every test
# each shard planned passed and at least one test ran. The counts are also
# written to <log folder>/counts as "passed failed skipped".
# Usage: scripts/test-shards.sh <test binary> <log folder>
# QUORVEX_TEST_SHARDS sets the number of shards (default: the cores),
# QUORVEX_TEST_SEED the seed (printed; the orders depend on both), and
# QUORVEX_TEST_SHARD_LIMIT the time after which a shard that hangs is ended.
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: $0 <test binary> <log folder>" >&2
    exit 2
fi
# Each shard runs in the log folder: both paths are made absolute first.
tests="$(realpath -- "$1")"
logs="$(realpath -m -- "$2")"
shards="${QUORVEX_TEST_SHARDS:-$(nproc)}"
if ! [[ "$shards" =~ ^[1-9][0-9]*$ ]]; then
    echo "QUORVEX_TEST_SHARDS=$shards: the number of shards is a whole number from 1 on" >&2
    exit 2
fi
# GoogleTest takes seeds from 1 to 99999 (0 would mean "from the clock", unprinted).
seed="${QUORVEX_TEST_SEED:-$(((RANDOM * 32768 + RANDOM) % 99999 + 1))}"
shard_limit="${QUORVEX_TEST_SHARD_LIMIT:-20m}"
rm -rf "$logs"
mkdir -p "$logs"

if [[ -n "${GTEST_FILTER:-}" ]]; then
    echo "Only the tests that GTEST_FILTER=$GTEST_FILTER names run"
fi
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
skipped=0
for ((i = 0; i < shards; i++)); do
    log="$logs/shard-$i.log"
    status="$(cat "$logs/shard-$i.status")"
    ok="$(grep -c '^\[       OK \] ' "$log" || true)"
    # A verdict line ends with the test's time; the summary's list of names does not.
    bad="$(grep -cE '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$log" || true)"
    skip="$(grep -cE '^\[  SKIPPED \] .* \([0-9]+ ms\)$' "$log" || true)"
    planned="$(sed -nE 's/^\[==========\] Running ([0-9]+) tests? from .*/\1/p' "$log" | head -n 1)"
    passed=$((passed + ok))
    failed=$((failed + bad))
    skipped=$((skipped + skip))
    command="GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i $tests --gtest_shuffle --gtest_random_seed=$seed"
    finished=false
    grep -qE '^\[==========\] [0-9]+ tests? from .* ran\.' "$log" && finished=true
    if [[ "$status" == 0 ]] && $finished && [[ -n "$planned" ]] && ((ok + bad + skip == planned)); then
        ((bad == 0)) && continue
        # A failed test with status 0: not GoogleTest's way, but counted all the same.
    fi
    if ! $finished || [[ -z "$planned" ]] || ((ok + bad + skip < planned)); then
        # The shard ended before its summary, or before all it planned: a crash,
        # an abort, the time limit, or an exit from inside a test.
        running="$({ grep -E '^\[ RUN      \] |^\[       OK \] |^\[  FAILED  \] |^\[  SKIPPED \] ' "$log" || true; } |
            tail -n 1 | sed -nE 's/^\[ RUN      \] (.*)/\1/p')"
        left=$((${planned:-0} - ok - bad - skip))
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

if ((passed + failed == 0)); then
    # Nothing ran: a filter that names no test, or a binary that found none.
    failed=1
    echo
    echo "=== no test ran; counted as one failure"
fi
echo "$passed $failed $skipped" >"$logs/counts"
echo
summary="$passed passed, $failed failed"
((skipped == 0)) || summary+=", $skipped skipped"
echo "$summary"
((failed == 0))
