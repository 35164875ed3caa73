#!/usr/bin/env bash
# The desktop window's memory: proportional set size (PSS) of the program and every process
# it starts (WebKit's web and network processes), against a bare WebKitGTK window showing
# about:blank (bench_blank_window), both on a virtual display (Xvfb) in the same run, rounds
# interleaved. Prints bench/run's lines:
#   window_pss_rest  15 s after start, the search view showing
#   window_pss_busy  after three searches of 40 hits each (covers drawn) and 50 tasks shown
#                    in the downloads view (driven through the fakes and xdotool)
# YORVI_BENCH_HOUR=1 adds window_pss_hour: the busy window after 60 minutes of the page's
# polling against the same window after 5 minutes (one round), and window_rss_hour the same
# for resident pages (unlike PSS and private pages, not moved by other programs that map the
# same libraries, such as a second WebKit window). VERBOSE=1 prints each
# process's share, SHOTS=DIR keeps a picture of the display at each measurement. Usage: bench/window.sh [rounds=5]
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS="${1:-5}"
B="${B:-build}"
BIN="$(realpath "$B/yorvi-downloader")"
REF="$B/bench/bench_blank_window"
PLUGIN="$(dirname "$BIN")/yorvi-downloader-gtk.so"
for tool in Xvfb xdotool dbus-run-session ffmpeg; do
  command -v "$tool" >/dev/null || { echo "window.sh: $tool missing (scripts/setup)" >&2; exit 1; }
done
if [ ! -x "$REF" ] || [ ! -f "$PLUGIN" ]; then
  echo "window.sh: built without WebKitGTK (no $REF or $PLUGIN)" >&2
  exit 0
fi

# A session bus of our own that starts nothing on demand, as tests/e2e/desktop_test.sh has.
if [ -z "${YORVI_BENCH_BUS:-}" ]; then
  YORVI_BENCH_BUS=1 dbus-run-session --config-file=tests/tools/session-bus.conf -- "$0" "$@" \
    2> >(grep -v "fd limit" >&2)
  exit $?
fi

source bench/lib.sh
bench_workdir
wait_for() { # condition tenths
  for _ in $(seq "${2:-100}"); do eval "$1" && return 0; sleep 0.1; done
  return 1
}

# PSS (kB) of a process and all its descendants; with VERBOSE, each one's share on stderr.
# With a second argument, the smaps_rollup field it names, instead (^Rss: for resident pages,
# which other programs mapping the same libraries do not change).
tree_pss() {
  local all=" $1 " grown=1
  while [ "$grown" = 1 ]; do
    grown=0
    while read -r pid ppid; do
      if [[ "$all" == *" $ppid "* && "$all" != *" $pid "* ]]; then all+="$pid "; grown=1; fi
    done < <(ps -e -o pid=,ppid=)
  done
  local sum=0 p kb
  for p in $all; do
    kb=$(awk -v f="${2:-^Pss:}" '$0 ~ f { n += $2 } END { if (NR) print n }' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    [ -n "$kb" ] || continue
    sum=$((sum + kb))
    [ -z "${VERBOSE:-}" ] || printf '  %-22s %8s kB\n' "$(cat "/proc/$p/comm")" "$kb" >&2
  done
  echo "$sum"
}

start Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$W/display" 2>"$W/xvfb.log"
wait_for '[ -s "$W/display" ]' || { echo "window.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$W/display")" NO_AT_BRIDGE=1 GTK_A11Y=none

# Fake platforms answering 40 hits, each with a cover of its own (a real 500x500 JPEG, as the
# platforms send), on KuWo and none elsewhere.
mkdir -p "$W/fixtures"/{kw,kg,wy,tx} "$W/covers"
ffmpeg -v error -f lavfi -i gradients=s=500x500:speed=0.05 -frames:v 40 -start_number 0 "$W/covers/cover-%d.jpg"
/usr/bin/python3 - "$W/fixtures" <<'PY'
import json, sys
d = sys.argv[1]
n = 40
cover = lambda i: "{base}/audio/cover-%d.jpg" % i
kw = {"TOTAL": str(n), "abslist": [{"DC_TARGETID": "MUSIC_%d" % (9000 + i), "SONGNAME": "歌曲 %d" % i,
      "ARTIST": "歌手 %d" % (i % 7), "ALBUM": "专辑 %d" % (i % 5), "DURATION": str(180 + i),
      "MINFO": "level:ff,bitrate:2000,format:flac;level:p,bitrate:320,format:mp3",
      "hts_MVPIC": cover(i), "web_albumpic_short": ""} for i in range(n)]}
open(d + "/kw/search-default.json", "w").write(json.dumps(kw, ensure_ascii=False))
for p in ("kg", "wy", "tx"):
    open(d + "/%s/search-default.json" % p, "w").write("{}")
PY
start "$B/fake-platforms" -port 0 -fixtures "$W/fixtures" -audio "$W/covers" >"$W/fake.log" 2>&1
wait_for 'grep -q "fake platforms on" "$W/fake.log"'
FAKE="$(grep -o 'http://[^ ]*' "$W/fake.log" | head -1)"

# Starts a window program ($@) with a home of its own; sets RUN_PID.
launch() {
  local home="$W/home$RANDOM$RANDOM"
  mkdir -p "$home"
  (cd "$home" && HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" \
    YORVI_HOST_ALL="$FAKE" exec "$@") >"$W/run.log" 2>&1 &
  RUN_PID=$!
  PIDS+=("$RUN_PID")
}
finish() {
  kill "$RUN_PID" 2>/dev/null || true
  wait "$RUN_PID" 2>/dev/null || true
  sleep 0.5 # the web processes follow their parent
}
# With SHOTS=DIR, the display's picture at each measurement.
shot() {
  [ -z "${SHOTS:-}" ] ||
    ffmpeg -v error -y -f x11grab -video_size 1600x1000 -i "$DISPLAY" -frames:v 1 "$SHOTS/$1.png" || true
}
window_id() { xdotool search --name "^Brisel" 2>/dev/null | head -1; }
click() { xdotool mousemove --window "$WIN" "$1" "$2" click 1; sleep "${3:-0.3}"; }

# The page through a user's hands: three searches, then 50 tasks in the downloads view.
drive() {
  local port i word
  port=$(grep -o -m1 '127\.0\.0\.1:[0-9]*' "$W/run.log" | cut -d: -f2)
  for word in alpha beta gamma; do
    click 560 62
    xdotool key ctrl+a BackSpace
    xdotool type --delay 20 "$word"
    xdotool key Return
    sleep 3
  done
  shot "searched-$r"
  for i in $(seq 50); do
    curl -s -o /dev/null -H 'Content-Type: application/json' \
      --data "{\"url\":\"$FAKE/audio/missing-$i.mp3\",\"saveDir\":\"$W/dl\",\"fileName\":\"t$i\",\"title\":\"歌曲 $i\",\"singer\":\"歌手\"}" \
      "http://127.0.0.1:$port/api/download"
  done
  click 120 203 1 # 下载管理
  click 548 50 3  # 全部任务
}

rest_ours=(); rest_ref=(); busy_ours=()
for r in $(seq "$ROUNDS"); do
  launch "$(realpath "$REF")"
  sleep 15
  [ -z "${VERBOSE:-}" ] || echo "blank window, at rest:" >&2
  ref=$(tree_pss "$RUN_PID")
  rest_ref+=("$ref")
  finish

  launch "$BIN"
  wait_for 'WIN=$(window_id); [ -n "$WIN" ]' 100 || { echo "window.sh: no window" >&2; exit 1; }
  sleep 15
  [ -z "${VERBOSE:-}" ] || echo "ours, at rest:" >&2
  rest_ours+=("$(tree_pss "$RUN_PID")")
  shot "rest-$r"
  drive
  sleep 12 # the web process looks at its memory every ten seconds
  [ -z "${VERBOSE:-}" ] || echo "ours, busy:" >&2
  busy_ours+=("$(tree_pss "$RUN_PID")")
  shot "busy-$r"
  if [ -n "${YORVI_BENCH_HOUR:-}" ] && [ "$r" = 1 ]; then
    sleep 280
    five=$(tree_pss "$RUN_PID")
    five_rss=$(tree_pss "$RUN_PID" '^Rss:')
    sleep 3300
    line window_pss_hour "$(tree_pss "$RUN_PID")" "$five" kB
    line window_rss_hour "$(tree_pss "$RUN_PID" '^Rss:')" "$five_rss" kB
  fi
  finish
done
ref=$(printf '%s\n' "${rest_ref[@]}" | median)
line window_pss_rest "$(printf '%s\n' "${rest_ours[@]}" | median)" "$ref" kB
line window_pss_busy "$(printf '%s\n' "${busy_ours[@]}" | median)" "$ref" kB
