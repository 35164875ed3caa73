# Sourced by the end-to-end scripts: a work folder and background processes that go at
# exit, checks that count their outcome, and waiting for a condition.
WORK="$(mktemp -d)"
PIDS=()
passed=0
failed=0
cleanup() {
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
