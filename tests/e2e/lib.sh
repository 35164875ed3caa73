# Sourced by the end-to-end scripts: a work folder and background processes that go at
# exit, checks that count their outcome, and waiting for a condition.
WORK="$(mktemp -d)"
PIDS=()
passed=0
failed=0
cleanup() {
  [ -n "${KEEP_WORK:-}" ] && echo "work kept: $WORK" && WORK=/nonexistent-keep
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  if declare -F extra_cleanup >/dev/null; then extra_cleanup; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
check() { # name, condition
  if eval "$2"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: $1"; fi
}
wait_for() { # condition, tenths of a second
  for _ in $(seq "${2:-100}"); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}
finish() { # [label]: prints the counts; the status says whether every check passed
  echo "${1:+$1: }$passed passed, $failed failed"
  [ "$failed" = 0 ]
}

# A network namespace reachable from here on TEST-NET addresses, which the public-address
# guard treats as public: 198.51.100.1 on this side, the given addresses inside. Needs NS, VH
# and VF set and extra_cleanup removing them; calls skip (defined by the caller) when
# namespaces cannot be made here.
test_net_cleanup() {
  ip netns pids "$NS" 2>/dev/null | xargs -r kill 2>/dev/null
  ip link del "$VH" 2>/dev/null
  ip netns del "$NS" 2>/dev/null
}
make_test_net() { # addresses inside the namespace, e.g. 198.51.100.2
  [ "$(id -u)" = 0 ] || skip "needs root to create a network namespace"
  command -v ip >/dev/null || skip "iproute2 (ip) is not installed"
  ip netns add "$NS" 2>/dev/null || skip "network namespaces are not available here"
  ip link add "$VH" type veth peer name "$VF" || skip "veth pairs are not available here"
  ip link set "$VF" netns "$NS"
  ip addr add 198.51.100.1/24 dev "$VH"
  ip link set "$VH" up
  for a in "$@"; do ip netns exec "$NS" ip addr add "$a/24" dev "$VF"; done
  ip netns exec "$NS" ip link set "$VF" up
  ip netns exec "$NS" ip link set lo up
}

# True when two MP3 files hold the same audio byte for byte, their ID3v2 tags left out.
same_mp3_audio() {
  /usr/bin/python3 - "$1" "$2" <<'PYEOF'
import sys
def audio(path):
    b = open(path, "rb").read()
    if b[:3] == b"ID3":
        n = 10 + (b[6] << 21 | b[7] << 14 | b[8] << 7 | b[9]) + (10 if b[5] & 0x10 else 0)
        b = b[n:]
    return b
sys.exit(0 if audio(sys.argv[1]) == audio(sys.argv[2]) else 1)
PYEOF
}
