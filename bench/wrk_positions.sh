#!/usr/bin/env bash
# Load on GET /positions: 10,000 stored positions of realistic size (about 300
# bytes each, a route point in a third of them), read whole at 1, 8 and 64
# connections and through a window that keeps 1 % of them. References of the
# same run: redis-benchmark's HGETALL of the same hash at 1 and 8 clients (what
# Redis alone gives) and GET /positions/:mac (one HGET) at 8 connections. The
# built server runs against a redis-server of its own on a free loopback port.
#   bench/wrk_positions.sh [path/to/quorvex] [seconds]
# Prints wrk's report of each run, then one line per run: requests/s, p50, p99
# and the load average of the machine just after the run.
set -euo pipefail

binary="${1:-build/release/src/quorvex}"
seconds="${2:-10}"
count=10000
base_ts=1760000000000
source "$(dirname "${BASH_SOURCE[0]}")/wrk_support.sh"
start_redis

# The positions as save_position stores them, one second apart, sent as one pipe of HSETs.
python3 - "$count" "$base_ts" >"$work/positions.resp" <<'PY'
import sys
count, base = int(sys.argv[1]), int(sys.argv[2])
out = sys.stdout.buffer
def command(*args):
    out.write(b"*%d\r\n" % len(args))
    for a in args:
        a = a.encode()
        out.write(b"$%d\r\n%s\r\n" % (len(a), a))
for i in range(count):
    mac = 860000000000000 + i
    ts = base + i * 1000
    via = "[]"
    if i % 3 == 0:
        via = '[{"latitude":22.59619235894,"longitude":113.87007494845,"height":1.5,"ts":%d}]' % (ts - 400)
    value = ('{"mac":%d,"ts":%d,"located_by":21,"reliability":2,"sos":0,"battery":87,"area":3,"fence":0,'
             '"latitude":22.596192358944826,"longitude":113.87007494845723,"height":1.5,"speed":0.82,'
             '"custom_data":[0.5,12.25],"via":%s,"updated_at":%d}') % (mac, ts, via, ts + 3)
    command("HSET", "wrk:position_data", str(mac), value)
PY
redis-cli -p "$redis_port" --pipe <"$work/positions.resp" >/dev/null

start_server
stored="$(curl -s "$url/positions" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')"
window_end=$((base_ts + (count / 100 - 1) * 1000))
kept="$(curl -s "$url/positions?start=$base_ts&end=$window_end" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')"
echo "positions answered: $stored of $count; in the window: $kept"

summary=()
# The one-minute load average: other work on the machine moves every figure.
load() { cut -d' ' -f1 /proc/loadavg; }

run() {
    local name="$1" connections="$2" target="$3"
    local threads=$((connections < 4 ? connections : 4))
    echo "== $name: $connections connections, $target"
    local report
    report="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$url$target")"
    echo "$report"
    local rps p50 p99
    rps="$(awk '/^Requests\/sec/ {print $2}' <<<"$report")"
    p50="$(awk '$1 == "50%" {print $2}' <<<"$report")"
    p99="$(awk '$1 == "99%" {print $2}' <<<"$report")"
    summary+=("$(printf '%-28s c=%-3s %10s req/s  p50 %-9s p99 %-9s load %s' "$name" "$connections" "$rps" "$p50" "$p99" "$(load)")")
}

reference() {
    local clients="$1" line
    line="$(redis-benchmark -p "$redis_port" -n $((clients * 25)) -c "$clients" --csv HGETALL wrk:position_data | tail -1)"
    # "test","rps","avg_latency_ms","min_latency_ms","p50_latency_ms","p95_latency_ms","p99_latency_ms","max_latency_ms"
    IFS=, read -r _ rps _ _ p50 _ p99 _ <<<"${line//\"/}"
    summary+=("$(printf '%-28s c=%-3s %10s req/s  p50 %-9s p99 %-9s load %s' "reference redis HGETALL" "$clients" "$rps" "${p50}ms" "${p99}ms" "$(load)")")
}

reference 1
reference 8
run "reference GET /positions/:mac" 8 "/positions/860000000000042"
run "GET /positions (all)" 1 "/positions"
run "GET /positions (all)" 8 "/positions"
run "GET /positions (all)" 64 "/positions"
run "GET /positions (1 % window)" 8 "/positions?start=$base_ts&end=$window_end"
run "GET /positions (1 % window)" 64 "/positions?start=$base_ts&end=$window_end"

echo "== summary"
printf '%s\n' "${summary[@]}"
