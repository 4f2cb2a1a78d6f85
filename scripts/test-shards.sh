#!/usr/bin/env bash
# Runs a GoogleTest binary in shards side by side and tells how it went: one
# shard per core, each a process that runs its share in an order shuffled by
# one seed. A test that passes only in a process of its own fails here, and
# one that passes only after another fails in some orders.
#
# Each shard's verdicts are read from GoogleTest's own report of that shard
# (--gtest_output), never from what the shard printed: a test may print a
# child run's verdict lines, and those must not count. A shard that left no
# complete report crashed (or was ended), and none of its tests counts as
# passed. The last line is "N passed, N failed"; the status is 0 only when
# every test each shard planned passed and at least one test ran and was not
# skipped. The counts are also written to <log folder>/counts as
# "passed failed skipped".
# Usage: scripts/test-shards.sh <test binary> <log folder>
# The log folder is made when missing; an existing one must be empty or one
# this script made, and only the files it writes there are replaced.
# QUORVEX_TEST_SHARDS sets the number of shards (default: the cores),
# QUORVEX_TEST_SEED the seed (printed; the orders depend on both), and
# QUORVEX_TEST_SHARD_LIMIT the time after which a shard that hangs is ended.
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: $0 <test binary> <log folder>" >&2
    exit 2
fi

# Every setting is checked before anything runs: a typo must not run the suite
# in a way nobody asked for.
shards="${QUORVEX_TEST_SHARDS:-$(nproc)}"
if ! [[ "$shards" =~ ^[1-9][0-9]*$ ]]; then
    echo "QUORVEX_TEST_SHARDS=$shards: the number of shards is a whole number from 1 on" >&2
    exit 2
fi
# GoogleTest takes seeds from 1 to 99999 (0 would mean "from the clock", unprinted).
seed="${QUORVEX_TEST_SEED:-$(((RANDOM * 32768 + RANDOM) % 99999 + 1))}"
if ! [[ "$seed" =~ ^[1-9][0-9]{0,4}$ ]]; then
    echo "QUORVEX_TEST_SEED=$seed: the seed is a whole number from 1 to 99999" >&2
    exit 2
fi
shard_limit="${QUORVEX_TEST_SHARD_LIMIT:-20m}"
if ! [[ "$shard_limit" =~ ^[0-9]+(\.[0-9]+)?[smhd]?$ ]]; then
    echo "QUORVEX_TEST_SHARD_LIMIT=$shard_limit: the limit is a duration as timeout(1) takes it, such as 20m" >&2
    exit 2
fi
# Read by the test binary itself, which takes the same range (a day at most,
# far from where a deadline of the clock would overflow); checked here too,
# before the shards start.
if [[ -n "${QUORVEX_TEST_GIVE_BACK_LIMIT_MS+set}" ]] &&
    ! { [[ "$QUORVEX_TEST_GIVE_BACK_LIMIT_MS" =~ ^0*([0-9]{1,8})$ ]] && ((10#${BASH_REMATCH[1]} <= 86400000)); }; then
    echo "QUORVEX_TEST_GIVE_BACK_LIMIT_MS=$QUORVEX_TEST_GIVE_BACK_LIMIT_MS: the limit is a whole number of milliseconds from 0 to 86400000" >&2
    exit 2
fi

# Each shard runs in the log folder: both paths are made absolute first.
tests="$(realpath -- "$1")"
logs="$(realpath -m -- "$2")"

# The folder is this script's own once it holds the mark; an unmarked one is
# taken only while it is empty, or holds nothing but what an earlier version
# of this script wrote, and nothing else in it is ever removed.
mark=".quorvex-test-shards"
if [[ -e "$logs" && ! -d "$logs" ]]; then
    echo "$logs is not a folder: the shards' logs need one" >&2
    exit 2
fi
mkdir -p -- "$logs"
# Only regular files are taken over: the shards write into their files, and a
# link in their place would have them write wherever it points.
while IFS= read -r -d '' entry; do
    if [[ "${entry##*/}" =~ ^(shard-[0-9]+\.(log|status|json)|counts|\.quorvex-test-shards)$ ]]; then
        echo "$logs holds ${entry##*/}, which is not a regular file: give it an empty folder or its own" >&2
        exit 2
    fi
done < <(find "$logs" -mindepth 1 -maxdepth 1 ! -type f -print0)
if [[ ! -e "$logs/$mark" ]]; then
    while IFS= read -r -d '' entry; do
        if ! [[ "${entry##*/}" =~ ^(shard-[0-9]+\.(log|status)|counts)$ ]]; then
            echo "$logs holds files that this script did not write (${entry##*/}): give it an empty folder or its own" >&2
            exit 2
        fi
    done < <(find "$logs" -mindepth 1 -maxdepth 1 -print0)
    : >"$logs/$mark"
fi
find "$logs" -mindepth 1 -maxdepth 1 -type f -regextype posix-extended \
    -regex '.*/(shard-[0-9]+\.(log|status|json)|counts)' -delete

if [[ -n "${GTEST_FILTER:-}" ]]; then
    echo "Only the tests that GTEST_FILTER=$GTEST_FILTER names run"
fi
echo "Running the tests in $shards shards, shuffled with seed $seed (QUORVEX_TEST_SEED=$seed QUORVEX_TEST_SHARDS=$shards repeats the orders)"
started=$SECONDS
for ((i = 0; i < shards; i++)); do
    (
        cd "$logs"
        status=0
        # The flags that would change what a shard runs or reports are pinned
        # here; on the command line they win over GoogleTest's variables
        # (GTEST_REPEAT, GTEST_BRIEF, GTEST_PRINT_TIME, GTEST_OUTPUT, ...).
        GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$i" timeout -k 30s "$shard_limit" \
            "$tests" --gtest_shuffle --gtest_random_seed="$seed" --gtest_color=no --gtest_repeat=1 \
            --gtest_brief=0 --gtest_print_time=1 --gtest_list_tests=0 --gtest_fail_fast=0 \
            --gtest_output="json:$logs/shard-$i.json" >"shard-$i.log" 2>&1 || status=$?
        echo "$status" >"shard-$i.status"
    ) &
done
wait
echo "The shards took $((SECONDS - started)) s"

# One shard's report as "passed skipped ran", then a line per failed test
# ("Suite.Name"; "(outside any test)" for a failure of the run itself); nothing
# when the report is missing or incomplete. GoogleTest writes one key a line,
# a test's keys indented by ten blanks, and every text escaped on its line.
read_report() {
    awk '
        function value(line) {
            sub(/^[^:]*: "/, "", line)
            sub(/",?$/, "", line)
            return line
        }
        function verdict() {
            if (name_seen && status == "RUN") {
                ran++
                if (failed) failures[++failure_count] = (classname == "" && name == "") ? "(outside any test)" : classname "." name
                else if (result == "SKIPPED") skipped++
                else passed++
            }
            name_seen = 0; status = ""; result = ""; classname = ""; failed = 0
        }
        /^          "name": "/ { verdict(); name_seen = 1; name = value($0) }
        /^          "status": "/ { status = value($0) }
        /^          "result": "/ { result = value($0) }
        /^          "classname": "/ { classname = value($0) }
        /^          "failures": \[/ { failed = 1 }
        { last = $0 }
        END {
            verdict()
            # A report is complete once its closing brace is written.
            if (last != "}") exit 1
            print passed + 0, skipped + 0, ran + 0
            for (k = 1; k <= failure_count; k++) print failures[k]
        }
    ' "$1"
}

passed=0
failed=0
skipped=0
for ((i = 0; i < shards; i++)); do
    log="$logs/shard-$i.log"
    status="$(cat "$logs/shard-$i.status")"
    command="GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i $tests --gtest_shuffle --gtest_random_seed=$seed"
    # The first line of a run says how many tests it plans; lines a test prints come later.
    planned="$(sed -nE 's/^\[==========\] Running ([0-9]+) tests? from .*/\1/p' "$log" | head -n 1)"
    report=""
    [[ -f "$logs/shard-$i.json" ]] && report="$(read_report "$logs/shard-$i.json")" || report=""
    if [[ -z "$report" ]]; then
        # No complete report: a crash, an abort, the time limit, or an exit from inside a test.
        running="$({ grep -E '^\[ RUN      \] |^\[       OK \] |^\[  FAILED  \] |^\[  SKIPPED \] ' "$log" || true; } |
            tail -n 1 | sed -nE 's/^\[ RUN      \] (.*)/\1/p')"
        lost="${planned:-0}"
        # One at least: a shard that died before it said how many it would run.
        ((lost > 0)) || lost=1
        failed=$((failed + lost))
        echo
        echo "=== shard $i of $shards ended with status $status${running:+ in $running} and left no report; its ${planned:-?} tests count as failed"
        echo "    again: $command"
        tail -n 60 "$log"
        continue
    fi
    read -r ok skip ran <<<"$(head -n 1 <<<"$report")"
    failed_tests="$(tail -n +2 <<<"$report")"
    bad=0
    [[ -n "$failed_tests" ]] && bad="$(wc -l <<<"$failed_tests")"
    passed=$((passed + ok))
    failed=$((failed + bad))
    skipped=$((skipped + skip))
    if [[ -n "$planned" ]] && ((ran < planned)); then
        failed=$((failed + planned - ran))
        echo
        echo "=== shard $i of $shards reports $ran of the $planned tests it planned; the $((planned - ran)) others count as failed"
        echo "    again: $command"
    fi
    if ((bad == 0)); then
        [[ "$status" == 0 ]] && continue
        # Every test passed, and yet the process failed (on its way out).
        failed=$((failed + 1))
        echo
        echo "=== shard $i of $shards ended with status $status after its tests; counted as one failure (again: $command)"
        tail -n 30 "$log"
        continue
    fi
    echo
    echo "=== shard $i of $shards: failed tests (again: $command)"
    # Each failed test's own output, from its start to its verdict.
    while IFS= read -r name; do
        if [[ "$name" == "(outside any test)" ]]; then
            echo "a failure outside any test: see $log"
            continue
        fi
        # A parameterized test's verdict names its parameter before the time.
        awk -v name="$name" '
            $0 == "[ RUN      ] " name { on = 1 }
            on { print }
            on && (index($0, "[  FAILED  ] " name " (") == 1 || index($0, "[  FAILED  ] " name ", where ") == 1) { exit }
        ' "$log"
    done <<<"$failed_tests"
done

if ((passed + failed + skipped == 0)); then
    # Nothing ran: a filter that names no test, or a binary that found none.
    failed=1
    echo
    echo "=== no test ran; counted as one failure"
elif ((passed + failed == 0)); then
    failed=1
    echo
    echo "=== every test that ran was skipped ($skipped); counted as one failure"
fi
echo "$passed $failed $skipped" >"$logs/counts"
echo
summary="$passed passed, $failed failed"
((skipped == 0)) || summary+=", $skipped skipped"
echo "$summary"
((failed == 0))
