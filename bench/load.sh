#!/usr/bin/env bash
# 200 concurrent clients on /api/tasks (1,000 tasks in the table) and /api/search (all four
# fake platforms) for 30 s, through wrk against the headless service: requests per second,
# p50/p99 latency, errors, and the service's resident memory before, during and after (it
# should come back to its idle size). Not a pass/fail test.
# Usage: bench/load.sh [seconds=30] [clients=200]
set -euo pipefail
cd "$(dirname "$0")/.."
bench/setup
SECS="${1:-30}"
CLIENTS="${2:-200}"
B=build
source bench/lib.sh
bench_workdir
# Anonymous memory only: library pages the load brought in are file-backed and shared, and
# the kernel takes them back when it needs to.
anon_kb() { awk '/^RssAnon/ { print $2 }' "/proc/$1/status"; }

start "$B/fake-platforms" -port 0 > "$W/fake.log" 2>&1
FPORT=$(wait_port "$W/fake.log")
mkdir -p "$W/home" "$W/dl"
# The platform pacing guards real platforms from bans; here it would measure the pacer, so
# the local fakes get a rate the service never reaches.
YORVI_HOST_ALL="http://127.0.0.1:$FPORT" HOME="$W/home" YORVI_PACE_RATE=1000000 \
  YORVI_PACE_BURST=1000000 start "$B/yorvi-downloader" -headless -port 0 > "$W/app.log" 2> "$W/app.err"
APP=${PIDS[-1]}
PORT=$(wait_port "$W/app.log")
/usr/bin/python3 - "http://127.0.0.1:$PORT" "http://127.0.0.1:$FPORT/missing.mp3" "$W/dl" <<'PY'
import http.client, json, sys, urllib.parse
api, url, folder = sys.argv[1:]
u = urllib.parse.urlsplit(api)
c = http.client.HTTPConnection(u.hostname, u.port)
for i in range(1000):
    body = json.dumps({"url": url, "saveDir": folder, "fileName": "t%d" % i, "title": "歌曲 %d" % i})
    c.request("POST", "/api/download", body, {"Content-Type": "application/json"})
    c.getresponse().read()
c.request("GET", "/api/search?keyword=warm")
c.getresponse().read()
# The first task list writes each ended task's record once and keeps it: state, not load.
c.request("GET", "/api/tasks")
c.getresponse().read()
PY
sleep 2
before=$(rss_kb "$APP"); anon_before=$(anon_kb "$APP")
wrk -t 2 -c "$CLIENTS" -d "${SECS}s" --timeout 10s -s bench/load.lua "http://127.0.0.1:$PORT" \
  > "$W/wrk.out" 2>&1 &
WRK=$!
sleep $((SECS / 2))
during=$(rss_kb "$APP")
wait "$WRK" || true
sleep 5
after5=$(rss_kb "$APP")
# Worker threads end after 5 s without work and the service hands freed memory back when
# it has been quiet a while, so the idle size returns some seconds after the load.
sleep 25
after=$(rss_kb "$APP"); anon_after=$(anon_kb "$APP")
threads=$(threads "$APP")
names=$(cat /proc/"$APP"/task/*/comm | sort | uniq -c | awk '{ printf "%s%s:%s", (NR > 1 ? "," : ""), $2, $1 }')
summary=$(grep '^rps=' "$W/wrk.out" || { cat "$W/wrk.out" >&2; echo "rps=0"; })
echo "load clients=$CLIENTS seconds=$SECS $summary"
echo "load_rss before_kib=$before during_kib=$during after5s_kib=$after5 after30s_kib=$after" \
  "threads_after=$threads ($names)" \
  "after_vs_before=$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.3f", a / b }')"
echo "load_anon before_kib=$anon_before after30s_kib=$anon_after" \
  "after_vs_before=$(awk -v a="$anon_after" -v b="$anon_before" 'BEGIN { printf "%.3f", a / b }')"
