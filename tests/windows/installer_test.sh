#!/usr/bin/env bash
# The installer, silent, into a fresh Wine prefix: the programs and the
# service are there, a site is laid out; with its settings written the
# service starts (net start), records arrive, brakmorctl --service-name
# reaches it and stops it (STOPPED, exit code 0); the silent uninstall
# removes the programs and the service and keeps the site's data.
#   installer_test.sh SETUP_EXE
set -euo pipefail
setup=$1
[ -f "$setup" ] || { echo "installer_test: no installer at $setup (scripts/package-windows makes it)" >&2; exit 1; }
tmp=$(mktemp -d /tmp/brakmor-wininst-XXXXXX)
export WINEPREFIX=$tmp/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY
keeper=""
cleanup() {
  exec 7>&- 2>/dev/null || true
  [ -n "$keeper" ] && { kill "$keeper" 2>/dev/null || true; }
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "installer_test: $*" >&2; exit 1; }
name=Brakmor
query() { wine sc query "$name" 2>/dev/null | tr -d '\r'; }

wine cmd /c exit </dev/null >/dev/null 2>&1 || true
mkfifo "$tmp/keep"
wine cmd <"$tmp/keep" >/dev/null 2>&1 &
keeper=$!
exec 7>"$tmp/keep"

wine "$setup" /S /SITE='C:\BrakmorSite' </dev/null >/dev/null 2>&1 || fail "the silent install failed"
programs=$WINEPREFIX/drive_c/Program\ Files/Brakmor
[ -f "$programs/brakmor.exe" ] && [ -f "$programs/brakmorctl.exe" ] || fail "the programs are not installed"
[ -f "$programs/docs/RELIABILITY.md" ] && [ -f "$programs/sql/sqlite.sql" ] || fail "the docs or the SQL are missing"
site=$WINEPREFIX/drive_c/BrakmorSite
[ -d "$site/srv/brakmor/site/work/Msg" ] && [ -d "$site/srv/brakmor/site/COMM/BUFF" ] && [ -d "$site/files" ] \
  || fail "no site laid out"
query | grep -q "STOPPED" || fail "the service is not registered: $(query)"

ctl() { wine "C:\\Program Files\\Brakmor\\brakmorctl.exe" --dir 'C:\BrakmorSite\srv\brakmor\site\work' "$@"; }
echo secret | ctl settings write --user u --service sqlite:brakmor.db --password-file - >/dev/null
ctl db init >/dev/null
wine net start "$name" >/dev/null 2>&1 || fail "net start failed: $(query)"
ctl put --quiet one two
for _ in $(seq 150); do
  [ "$(ctl count | tr -d '\r')" = "2" ] && break
  sleep 0.2
done
[ "$(ctl count | tr -d '\r')" = "2" ] || fail "the records did not arrive: $(query)"
ctl --service-name "$name" status | tr -d '\r' | grep -q "service: *running for" || fail "status does not reach the service"
ctl --service-name "$name" stop --timeout 30 >/dev/null || fail "stop did not stop it"
for _ in $(seq 100); do
  query | grep -q "STOPPED" && break
  sleep 0.1
done
query | grep -Eq "WIN32_EXIT_CODE *: *0( |$)" || fail "not a clean end: $(query)"

# The uninstaller runs on from a copy of itself (its _?= would keep it in
# place, but takes no quotes, and the path has a blank): wait for its work.
wine "C:\\Program Files\\Brakmor\\uninstall.exe" /S </dev/null >/dev/null 2>&1 || fail "the silent uninstall failed"
for _ in $(seq 150); do
  [ ! -e "$programs/uninstall.exe" ] && break
  sleep 0.2
done
[ ! -f "$programs/brakmor.exe" ] || fail "the programs are still there"
wine sc query "$name" >/dev/null 2>&1 && fail "the service is still registered"
[ -f "$site/srv/brakmor/site/work/brakmor.db" ] && [ -f "$site/files/velquaris.ini" ] || fail "the site's data went"
echo "installer_test: installed silently, ran the service, uninstalled; the site's data stays"
