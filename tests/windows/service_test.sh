#!/usr/bin/env bash
# brakmor.exe as a Windows service under Wine's service control manager:
# registered with `brakmorctl service install` (the site's working directory
# on its command line, as a service starts in the system folder), started
# with `net start`;
# records put by brakmorctl.exe arrive, `sc query` shows RUNNING; `net stop`
# ends it cleanly: STOPPED with exit code 0, the records rows; `brakmorctl
# service remove` unregisters it and the site's data stays.  Wine ends a
# prefix's services when its last ordinary process ends, so a `wine cmd`
# of the test's own keeps the prefix alive meanwhile.
#   service_test.sh BRAKMOR_EXE BRAKMORCTL_EXE
set -euo pipefail
service=$1
ctl=$2
name=BrakmorTest$$
site=$(mktemp -d /tmp/brakmor-winsvc-XXXXXX)
keeper=""
cleanup() {
  wine sc stop "$name" >/dev/null 2>&1 || true
  wine sc delete "$name" >/dev/null 2>&1 || true
  exec 7>&- 2>/dev/null || true
  [ -n "$keeper" ] && { kill "$keeper" 2>/dev/null || true; }
  rm -rf "$site"
}
trap cleanup EXIT
fail() { echo "service_test: $*" >&2; exit 1; }
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
query() { wine sc query "$name" 2>/dev/null | tr -d '\r'; }

work=$site/srv/brakmor/site/work
mkdir -p "$site/files" "$work/Msg" "$site/srv/brakmor/site/COMM/BUFF"
cd "$work"
echo secret | wine "$ctl" settings write --user u --service sqlite:brakmor.db --password-file - >/dev/null
wine "$ctl" db init >/dev/null

mkfifo "$site/keep"
wine cmd <"$site/keep" >/dev/null 2>&1 &
keeper=$!
exec 7>"$site/keep"

wine "$ctl" service install --name "$name" --program "$(winpath "$service")" >"$site/install.out" 2>&1 \
  || fail "service install failed: $(cat "$site/install.out")"
# Wine's sc.exe has no qc: the service's registry key says the same.
config=$(wine reg query "HKLM\\System\\CurrentControlSet\\Services\\$name" 2>/dev/null | tr -d '\r')
echo "$config" | grep -Eq "Start +REG_DWORD +0x2$" || fail "not started at boot: $config"
echo "$config" | grep -q -- "--service --dir" || fail "not started as a service in its site: $config"
source=$(wine reg query "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\$name" 2>/dev/null | tr -d '\r')
echo "$source" | grep -q "EventMessageFile.*brakmor.exe" || fail "no event source: $source"
wine net start "$name" >/dev/null 2>&1 || fail "net start failed: $(query)"
query | grep -q "RUNNING" || fail "not RUNNING after net start: $(query)"
wine "$ctl" put --quiet one two three
for _ in $(seq 150); do
  [ "$(wine "$ctl" count | tr -d '\r')" = "3" ] && break
  sleep 0.2
done
[ "$(wine "$ctl" count | tr -d '\r')" = "3" ] || fail "the records did not arrive: $(query)"
# The tool reaches the service by its name, as from any session: its
# objects are Global\NAME.<service>, its state in the machine's ProgramData.
wine "$ctl" --service-name "$name" status >"$site/status.out" 2>&1 \
  || fail "status does not find the service: $(cat "$site/status.out")"
grep -q "service: *running for" "$site/status.out" || fail "status: $(cat "$site/status.out")"
grep -Eq "namespace: .*\\\\Brakmor\\\\$name" "$site/status.out" || fail "not the service's own namespace: $(cat "$site/status.out")"
# A console program's names are not the service's.
rc=0
wine "$ctl" status >"$site/console.out" 2>&1 || rc=$?
[ "$rc" -eq 3 ] || fail "the console names found the service (exit $rc): $(cat "$site/console.out")"
wine "$ctl" --service-name "$name" stop --timeout 30 >/dev/null 2>&1 || fail "brakmorctl stop did not stop it: $(query)"
stopped() {
  for _ in $(seq 100); do
    query | grep -q "STOPPED" && break
    sleep 0.1
  done
  query | grep -q "STOPPED" || fail "not STOPPED after $1: $(query)"
  query | grep -Eq "WIN32_EXIT_CODE *: *0( |$)" || fail "not a clean end after $1: $(query)"
}
stopped "brakmorctl stop"
# Started again, and stopped by the service control manager.
wine net start "$name" >/dev/null 2>&1 || fail "net start (again) failed: $(query)"
wine "$ctl" put --quiet four
for _ in $(seq 150); do
  [ "$(wine "$ctl" count | tr -d '\r')" = "4" ] && break
  sleep 0.2
done
wine net stop "$name" >/dev/null 2>&1 || fail "net stop failed: $(query)"
stopped "net stop"
[ ! -e "$site/srv/brakmor/site/COMM/BUFF/RCVUPL.BUF" ] || fail "the buffer file is still there"
wine "$ctl" service remove --name "$name" >/dev/null 2>&1 || fail "service remove failed"
wine sc query "$name" >/dev/null 2>&1 && fail "the service is still registered after remove"
wine reg query "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\$name" >/dev/null 2>&1 \
  && fail "the event source is still registered after remove"
[ "$(wine "$ctl" count | tr -d '\r')" = "4" ] || fail "the records did not arrive, or the site's data did not stay"
echo "service_test: brakmor.exe ran as the service $name: started, delivered, stopped with exit code 0"
