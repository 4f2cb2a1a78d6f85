#!/usr/bin/env bash
# Installs the real ClickHouse engine of the history tests (chDB, pinned by the
# lock file) beside the tests' ClickHouse gateway. Nothing is fetched while
# what is installed matches the lock, so repeated runs cost nothing. Needs npm
# (scripts/install-deps.sh installs it).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
gateway="$root/tests/support/clickhouse-gateway"
# Not `npm ci`: it refuses a lock without chDB's optional builds for other
# platforms, which the registry does not have.
if ! cmp -s "$gateway/package-lock.json" "$gateway/node_modules/.installed-lock.json"; then
    (cd "$gateway" && npm install --no-audit --no-fund && cp package-lock.json node_modules/.installed-lock.json)
fi
