#!/usr/bin/env bash
# Ctrl-C stops brakmor.exe cleanly: under Wine the host's SIGINT reaches
# the console control handler, as Ctrl-C in a console window does on
# Windows.  The service finishes its pass, says why it stops, exits 0, and
# records put before the signal are rows.
#   console_stop.sh BRAKMOR_EXE BRAKMORCTL_EXE
set -euo pipefail
service=$1
ctl=$2
site=$(mktemp -d /tmp/brakmor-winstop-XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$site"
}
trap cleanup EXIT
mkdir -p "$site/files" "$site/srv/brakmor/site/work/Msg" "$site/srv/brakmor/site/COMM/BUFF"
cd "$site/srv/brakmor/site/work"
fail() { echo "console_stop: $*" >&2; cat "$site/service.log" >&2 2>/dev/null || true; exit 1; }
echo secret | wine "$ctl" settings write --user u --service sqlite:brakmor.db --password-file - >/dev/null
wine "$ctl" db init >/dev/null
wine "$ctl" put --quiet one two
wine "$service" >"$site/service.log" 2>&1 &
pid=$!
wine "$ctl" wait-start --timeout 30 >/dev/null || fail "the service did not start"
for _ in $(seq 100); do
  [ "$(wine "$ctl" count | tr -d '\r')" = "2" ] && break
  sleep 0.1
done
kill -INT "$pid"
for _ in $(seq 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "still running 10 s after SIGINT"
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "exit code $rc after SIGINT"
grep -q "stopping: a stop request" "$site/service.log" || fail "no stop reported"
[ "$(wine "$ctl" count | tr -d '\r')" = "2" ] || fail "the records are not rows"
echo "console_stop: brakmor.exe stopped on SIGINT (Ctrl-C), exit 0"
