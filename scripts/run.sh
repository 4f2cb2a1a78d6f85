#!/usr/bin/env bash
# Installs what is missing, builds the release binary and runs the server with
# the arguments given. Without QXD_REDIS_URI the server expects Redis on the
# local default port, so one is started there unless something already answers.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" Release -DQUORVEX_TESTS=OFF

if [[ -z "${QXD_REDIS_URI+set}" ]]; then
    if [[ "$(redis-cli -h 127.0.0.1 -p 6379 ping 2>/dev/null || true)" != "PONG" ]]; then
        mkdir -p "$root/build/redis"
        redis-server --bind 127.0.0.1 --port 6379 --daemonize yes \
            --dir "$root/build/redis" --logfile "$root/build/redis/redis.log" \
            --pidfile "$root/build/redis/redis.pid"
        for _ in $(seq 50); do
            if [[ "$(redis-cli -h 127.0.0.1 -p 6379 ping 2>/dev/null || true)" == "PONG" ]]; then
                break
            fi
            sleep 0.1
        done
    fi
fi

exec "$root/build/release/src/quorvex" "$@"
