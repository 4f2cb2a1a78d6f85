#!/usr/bin/env bash
# Load on POST /sources: each request carries 10 satellite sources of distinct
# devices (10,000 devices in turn), every report newer than its device's last,
# inside a site region put through the API, so that every source takes the
# whole road (locate, optimize, store, publish, connection record). Runs at 1,
# 16 and 64 connections. References of the same run: GET /positions/:mac (one
# HGET, the HTTP server's own cost) at 16 connections, and redis-benchmark's
# unpipelined HSET at 16 clients (what this Redis takes unbatched).
#   bench/wrk_sources.sh [path/to/quorvex] [seconds]
# Prints wrk's report of each run, then one line per run: requests/s,
# sources/s, p50, p99.
set -euo pipefail

binary="${1:-build/release/src/quorvex}"
seconds="${2:-10}"
source "$(dirname "${BASH_SOURCE[0]}")/wrk_support.sh"
start_redis
start_server SPDLOG_LEVEL=warn

# One satellite region of about 200 m around the default map centre.
curl -sf -X PUT -H 'content-type: application/json' --data-binary @- "$url/constraints" <<'JSON'
[{"id":1,"points":[{"latitude":22.595,"longitude":113.869},{"latitude":22.595,"longitude":113.871},{"latitude":22.597,"longitude":113.871},{"latitude":22.597,"longitude":113.869}],"height":0.0,"map_id":9,"kind":"gnss","outer":false,"hole":false,"max_speed":3.0,"max_outer_distance":2.0}]
JSON

cat >"$work/sources.lua" <<'LUA'
-- Each request: 10 devices of the next group of 10 (1,000 groups shared by
-- all threads through the thread number), each report 1 s after the last one
-- of that device, a little further along the region.
local thread_number = 0
local counter = 0
function setup(thread)
    thread:set("thread_number", thread_number)
    thread_number = thread_number + 1
end
function init(args)
    counter = 0
end
function request()
    counter = counter + 1
    local group = (thread_number * 7919 + counter) % 1000
    local ts = 1760000000000 + counter * 1000 + thread_number
    local items = {}
    for i = 0, 9 do
        local mac = 860000000000000 + group * 10 + i
        local lat = 22.5955 + (counter % 100) * 0.00001
        items[#items + 1] = string.format(
            '{"pd":{"mac":%d,"ts":%d,"located_by":3,"reliability":2,"sos":0,"battery":80,"area":0,"fence":0,' ..
            '"latitude":%.7f,"longitude":113.8700,"height":0,"speed":0.5,"custom_data":[]},' ..
            '"moving":true,"restarted":false}', mac, ts, lat)
    end
    return wrk.format("POST", "/sources", {["Content-Type"] = "application/json"}, "[" .. table.concat(items, ",") .. "]")
end
LUA

summary=()
run() {
    local name="$1" connections="$2" target="$3" per_request="$4"
    shift 4
    local threads=$((connections < 4 ? connections : 4))
    echo "== $name: $connections connections"
    local report
    report="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@" "$url$target")"
    echo "$report"
    local rps p50 p99
    rps="$(awk '/^Requests\/sec/ {print $2}' <<<"$report")"
    p50="$(awk '$1 == "50%" {print $2}' <<<"$report")"
    p99="$(awk '$1 == "99%" {print $2}' <<<"$report")"
    summary+=("$(printf '%-26s c=%-3s %10s req/s %10.0f sources/s  p50 %-9s p99 %s' "$name" "$connections" "$rps" \
        "$(awk -v r="$rps" -v n="$per_request" 'BEGIN {print r * n}')" "$p50" "$p99")")
}

run "POST /sources (10 each)" 1 /sources 10 -s "$work/sources.lua"
run "POST /sources (10 each)" 16 /sources 10 -s "$work/sources.lua"
run "POST /sources (10 each)" 64 /sources 10 -s "$work/sources.lua"
run "reference GET /positions/:mac" 16 /positions/860000000000001 0

echo "== reference: redis-benchmark HSET, 16 clients, unpipelined"
hset="$(redis-benchmark -p "$redis_port" -c 16 -n 200000 -t hset -q | tr "\r" "\n" | grep -a "requests per second" | tail -1)"
echo "$hset"

located="$(redis-cli -p "$redis_port" hlen wrk:position_data)"
records="$(redis-cli -p "$redis_port" hlen wrk:mac_connections)"
echo
echo "devices with a stored position: $located; with a connection record: $records"
printf '%s\n' "${summary[@]}"
echo "redis-benchmark HSET c=16: $hset"
grep -c ' ERROR ' "$work/server.log" | sed 's/^/server error lines: /' || true
