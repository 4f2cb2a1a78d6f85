#!/usr/bin/env bash
# Load on a light GET route: wrk with 64 connections against GET /dfu/4g (the
# firmware image, empty until one is uploaded) of the built server, which runs
# against a redis-server of its own on a free loopback port.
#   bench/wrk_dfu.sh [path/to/quorvex] [seconds]
set -euo pipefail

binary="${1:-build/release/src/quorvex}"
seconds="${2:-10}"
source "$(dirname "${BASH_SOURCE[0]}")/wrk_support.sh"
start_redis
start_server
wrk -t4 -c64 -d"${seconds}s" --latency "$url/dfu/4g"
