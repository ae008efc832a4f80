#!/usr/bin/env bash
# The burn-after-read server under load, beside what bounds it. wrk with bench/burnd_pairs.lua
# (upload-then-retrieve pairs of 1 KiB blobs, 64 connections, 20 s) against:
#   ceiling   a bare libmicrohttpd server answering a fixed 404 (the HTTP layer's ceiling)
#   stand-in  tools/burn_server.py, the test stand-in
#   sqlite    orvane-burnd on SQLite, durable as it always is
#   redis     orvane-burnd on a redis-server of its own (appendfsync always), both on core 0
# Server and wrk are pinned to different cores. Prints requests and pairs per second, p99, and
# the ratios the targets are read against (sqlite >= 20 % and redis >= 40 % of the ceiling,
# both >= 10x the stand-in, p99 <= 50 ms); then the server's RSS with 1,000 open connections (target <= 64 MiB),
# and the long loops of the end-to-end tests: 100 rounds of 64 parallel GETs, 20 SIGKILLs.
# Usage: bench/burnd_bench.sh   (BUILD_DIR: a configured build, default build; DURATION: 20s)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-deps.sh wrk bc libmicrohttpd-dev libsqlite3-dev redis-server
build=${BUILD_DIR:-build}
duration=${DURATION:-20s}
cmake --build "$build" -j2 --target orvane-burnd burnd_e2e_tests burnd_store_tests >/dev/null
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
cc -O2 -o "$work/ceiling" bench/mhd_ceiling.c -lmicrohttpd

wait_for_line() {  # file: waits until it holds a line
  for _ in $(seq 200); do [ -s "$1" ] && grep -q . "$1" && return 0; sleep 0.05; done
  echo "no line in $1" >&2
  return 1
}

start() {  # name: starts the server pinned to core 0; sets port and pid
  case $1 in
    ceiling)
      taskset -c 0 "$work/ceiling" 2 >"$work/port" &
      pid=$!
      wait_for_line "$work/port"
      port=$(head -n1 "$work/port")
      ;;
    stand-in)
      taskset -c 0 python3 tools/burn_server.py --upload-status 201 --lifetime 900 \
        >"$work/port" </dev/null &
      pid=$!
      wait_for_line "$work/port"
      port=$(head -n1 "$work/port")
      ;;
    sqlite | redis)
      store="sqlite:$work/blobs.db"
      rm -f "$work"/blobs.db*
      if [ "$1" = redis ]; then
        mkdir -p "$work/redis"
        redis_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        taskset -c 0 redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$work/redis" \
          --appendonly yes --appendfsync always --save '' --maxmemory-policy noeviction \
          --daemonize no --logfile "$work/redis/log" &
        pids+=($!)
        for _ in $(seq 200); do grep -q "Ready to accept" "$work/redis/log" 2>/dev/null && break; sleep 0.05; done
        store="redis://127.0.0.1:$redis_port"
      fi
      taskset -c 0 "$build/orvane-burnd" --listen 127.0.0.1:0 --store "$store" \
        --limit-uploads 0 --limit-retrievals 0 --limit-misses 0 --per-address-connections 0 \
        2>"$work/log" &
      pid=$!
      for _ in $(seq 200); do grep -q "listening on port" "$work/log" 2>/dev/null && break; sleep 0.05; done
      port=$(grep -o "listening on port [0-9]*" "$work/log" | grep -o "[0-9]*$")
      ;;
  esac
  pids+=("$pid")
  : >"$work/port"
}

declare -A rps p99
for name in ceiling stand-in sqlite redis; do
  start "$name"
  taskset -c 1 wrk -t1 -c64 -d"$duration" --latency -s bench/burnd_pairs.lua \
    "http://127.0.0.1:$port" >"$work/wrk-$name" 2>&1 || true
  rps[$name]=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk-$name")
  p99[$name]=$(awk '$1 == "99%" {print $2}' "$work/wrk-$name")
  if [ "$name" = sqlite ]; then
    # RSS with 1,000 open connections (one request line each, never finished).
    python3 - "$port" "$pid" <<'PY'
import socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
socks = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /store/v2/burn_secret HTTP/1.1\r\n")
    socks.append(s)
time.sleep(1)
rss = [l for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS")][0].split()[1]
print(f"== orvane-burnd RSS with 1,000 open connections: {int(rss) / 1024:.1f} MiB (target <= 64)")
PY
  fi
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done

echo "== upload-then-retrieve pairs, 1 KiB, 64 connections, $duration (server on core 0, wrk on core 1)"
printf '  %-9s %12s %12s %10s\n' server requests/s pairs/s p99
for name in ceiling stand-in sqlite redis; do
  printf '  %-9s %12s %12.0f %10s\n' "$name" "${rps[$name]}" \
    "$(echo "${rps[$name]:-0} / 2" | bc -l)" "${p99[$name]}"
done
echo "  sqlite / ceiling: $(echo "${rps[sqlite]} / ${rps[ceiling]} * 100" | bc -l | cut -c1-5) % (target >= 20)"
echo "  sqlite / stand-in: $(echo "${rps[sqlite]} / ${rps[stand-in]}" | bc -l | cut -c1-5) x (target >= 10)"
echo "  redis / ceiling: $(echo "${rps[redis]} / ${rps[ceiling]} * 100" | bc -l | cut -c1-5) % (target >= 40)"
echo "  redis / stand-in: $(echo "${rps[redis]} / ${rps[stand-in]}" | bc -l | cut -c1-5) x (target >= 10)"

echo "== 100 rounds of 64 parallel GETs of one id, and 20 SIGKILLs under 8 clients"
BURND_RACE_ROUNDS=100 BURND_KILLS=20 "$build/burnd_e2e_tests" \
  --gtest_filter='Burnd.SixtyFourParallelGetsOneWinner:Burnd.SigkillKeepsEveryAnsweredPromise' \
  | grep -E '^\[ +(OK|FAILED) +\]'
echo "== on Redis: 100 rounds of 64 parallel GETs through two servers, and 20 crashes of server and Redis"
ORVANE_BURND_ROUNDS=100 ORVANE_BURND_KILLS=20 "$build/burnd_store_tests" \
  --gtest_filter='BurndOnRedis.SixtyFour*:BurndOnRedis.Killed*' | grep -E '^\[ +(OK|FAILED) +\]'
