# shellcheck shell=bash
# Helpers for the shell tests (sourced): checks that count failures, and a
# scribbet started on a free loopback port.

failures=0
# check DESCRIPTION COMMAND...: runs the command; a failure is counted and
# named, and the test goes on.
check() {
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what" >&2
    failures=$((failures + 1))
  fi
}
fails() { ! "$@"; }
# finish NAME: the test's exit, by the checks that failed.
finish() {
  if ((failures)); then
    echo "$1: $failures checks failed" >&2
    exit 1
  fi
  echo "$1: all checks passed"
}

# start_scribbet BINARY DIR LOG ARGS...: runs BINARY ARGS... in DIR on a free
# port until /healthz answers; sets $port and $server (the PID) or fails.
# stop_scribbet ends it; call it from the test's EXIT trap.
server=
start_scribbet() {
  local binary=$1 dir=$2 log=$3
  shift 3
  local _
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    (cd "$dir" && exec "$binary" --port "$port" "$@") >"$log" 2>&1 &
    server=$!
    for _ in $(seq 100); do
      curl -fso /dev/null "http://127.0.0.1:$port/healthz" && return 0
      kill -0 "$server" 2>/dev/null || break
      sleep 0.05
    done
    stop_scribbet
  done
  cat "$log" >&2
  return 1
}
stop_scribbet() {
  if [[ -n "$server" ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=
  fi
}
