#!/usr/bin/env bash
# Installs what is missing, builds with tests and benchmarks, runs every test
# and then fuzzes each decoder for a bounded time.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" RelWithDebInfo -DQUORVEX_TESTS=ON -DQUORVEX_BENCH=ON
ctest --test-dir "$root/build/relwithdebinfo" --output-on-failure -j"$(nproc)"

if [[ -f "$root/scripts/fuzz.sh" ]]; then
    bash "$root/scripts/fuzz.sh" 30
fi
