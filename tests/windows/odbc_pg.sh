#!/usr/bin/env bash
# The PostgreSQL server that the Windows tests reach through odbc32 (under
# Wine, the host's unixODBC and psqlODBC): a test server of its own
# (tests/pg_server.sh), and in ODBC_DIR the driver and data source files
# that ODBCSYSINI and ODBCINI name (set before Wine starts; the files
# themselves are read at each connect).
#   odbc_pg.sh start SERVER_DIR ODBC_DIR   -> data source "BrakmorWinPg"
#   odbc_pg.sh stop SERVER_DIR ODBC_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cmd=$1
server=$2
odbc=$3
case "$cmd" in
  start)
    "$here/pg_server.sh" start "$server"
    port=$(cat "$server/port")
    mkdir -p "$odbc"
    driver=$(ls /usr/lib/*/odbc/psqlodbca.so 2>/dev/null | head -n 1)
    [ -n "$driver" ] || { echo "odbc_pg: no psqlODBC driver (odbc-postgresql)" >&2; exit 1; }
    printf '[BrakmorPostgreSQL]\nDriver=%s\n' "$driver" > "$odbc/odbcinst.ini"
    # A new database each run: the tests create the tables themselves.
    bindir=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
    "$bindir/psql" -h 127.0.0.1 -p "$port" -U postgres -d postgres -qAt \
      -c "DROP DATABASE IF EXISTS brakmor_win" -c "CREATE DATABASE brakmor_win OWNER brakmor" >/dev/null
    printf '[BrakmorWinPg]\nDriver=BrakmorPostgreSQL\nServername=127.0.0.1\nPort=%s\nDatabase=brakmor_win\n' \
      "$port" > "$odbc/odbc.ini"
    ;;
  stop)
    "$here/pg_server.sh" stop "$server"
    ;;
  *) echo "usage: odbc_pg.sh start|stop SERVER_DIR ODBC_DIR" >&2; exit 2 ;;
esac
