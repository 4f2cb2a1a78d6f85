#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing quorvex need.
set -euo pipefail

packages=(
    g++ cmake ninja-build ccache
    libboost1.81-dev libboost-url1.81-dev
    nlohmann-json3-dev libmosquitto-dev libspdlog-dev libfmt-dev libcli11-dev libjemalloc-dev
    libgeographiclib-dev libpolyclipping-dev libgeos-dev libhowardhinnant-date-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang-14 libclang-rt-14-dev
    redis-server redis-tools mosquitto wrk
    nodejs
)

missing=()
for package in "${packages[@]}"; do
    if [[ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)" != "install ok installed" ]]; then
        missing+=("$package")
    fi
done

# npm fetches the tests' ClickHouse engine; Node.js builds that bundle npm provide it without the package.
if ! command -v npm >/dev/null 2>&1; then
    missing+=(npm)
fi

# Every package present: stay away from apt, so that repeated runs cost nothing.
if [[ ${#missing[@]} -eq 0 ]]; then
    exit 0
fi

if [[ "$(id -u)" -eq 0 ]]; then
    sudo=()
else
    sudo=(sudo)
fi

echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
