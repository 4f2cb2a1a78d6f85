#!/usr/bin/env bash
# Installs what is missing, builds with tests and benchmarks, runs every test
# and then fuzzes each decoder for a bounded time.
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
ctest --test-dir "$root/build/relwithdebinfo" --output-on-failure -j"$(nproc)"

if [[ -f "$root/scripts/fuzz.sh" ]]; then
    bash "$root/scripts/fuzz.sh" 30
fi
