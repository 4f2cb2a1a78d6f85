#!/usr/bin/env bash
# Load on a light GET route: wrk with 64 connections against GET /dfu/4g (the
# firmware image, empty until one is uploaded) of the built server, which runs
# against a redis-server of its own on a free loopback port.
#   bench/wrk_dfu.sh [path/to/quorvex] [seconds]
set -euo pipefail

binary="${1:-build/release/src/quorvex}"
seconds="${2:-10}"
work="$(mktemp -d)"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
redis_port="$(free_port)"
http_port="$(free_port)"

redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" >"$work/redis.log" 2>&1 &
redis_pid=$!
env -i PATH="$PATH" QXD_REDIS_URI="redis://127.0.0.1:$redis_port/?protocol=resp3" QXD_REDIS_DB=wrk \
    QXD_HTTP_PORT="$http_port" "$binary" >"$work/server.log" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" "$redis_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null; then break; fi
    sleep 0.1
done
wrk -t4 -c64 -d"${seconds}s" --latency "http://127.0.0.1:$http_port/dfu/4g"
