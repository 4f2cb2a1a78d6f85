# Shared by the wrk load scripts: a redis-server and the built server of their
# own on free loopback ports, both stopped (and the work folder removed) when
# the script ends. Source it after setting `binary`; it sets `work`,
# `redis_port`, `http_port` and, after start_server, `url`.

work="$(mktemp -d)"
redis_pid=
server_pid=
trap 'kill $server_pid $redis_pid 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
redis_port="$(free_port)"
http_port="$(free_port)"

# Starts redis-server and waits until it answers.
start_redis() {
    redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" >"$work/redis.log" 2>&1 &
    redis_pid=$!
    for _ in $(seq 100); do
        if redis-cli -p "$redis_port" ping >/dev/null 2>&1; then return; fi
        sleep 0.1
    done
}

# Starts the server on namespace "wrk" with any further VAR=value settings
# given, and waits until its HTTP port takes connections.
start_server() {
    env -i PATH="$PATH" QXD_REDIS_URI="redis://127.0.0.1:$redis_port/?protocol=resp3" QXD_REDIS_DB=wrk \
        QXD_HTTP_PORT="$http_port" "$@" "$binary" >"$work/server.log" 2>&1 &
    server_pid=$!
    url="http://127.0.0.1:$http_port"
    for _ in $(seq 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$http_port") 2>/dev/null; then return; fi
        sleep 0.1
    done
}
