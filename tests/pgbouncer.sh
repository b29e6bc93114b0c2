#!/usr/bin/env bash
# Starts or stops a pgbouncer of a test's own in front of a PostgreSQL
# server on loopback: a free port, trust authentication for the roles
# "brakmor" and "postgres", a pool of five server connections per database.
#   pgbouncer.sh start DIR SERVER_PORT MODE   (MODE: session or transaction) -> writes DIR/port
#   pgbouncer.sh stop DIR
set -euo pipefail
cmd=$1
dir=$2
bouncer=$(command -v pgbouncer || true)
[ -x "$bouncer" ] || { echo "pgbouncer.sh: no pgbouncer installed (pgbouncer package)" >&2; exit 1; }
as_pg() {
  # pgbouncer refuses to run as root.
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
case "$cmd" in
  start)
    server_port=$3
    mode=$4
    rm -rf "$dir"
    mkdir -p "$dir"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    printf '"brakmor" ""\n"postgres" ""\n' > "$dir/users.txt"
    cat > "$dir/bouncer.ini" <<INI
[databases]
* = host=127.0.0.1 port=$server_port

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $port
unix_socket_dir =
auth_type = trust
auth_file = $dir/users.txt
pool_mode = $mode
default_pool_size = 5
max_client_conn = 500
logfile = $dir/bouncer.log
pidfile = $dir/bouncer.pid
INI
    [ "$(id -u)" -eq 0 ] && chown -R postgres "$dir"
    as_pg "$bouncer" -d "$dir/bouncer.ini" >"$dir/start.log" 2>&1 || { cat "$dir/start.log" "$dir/bouncer.log" >&2; exit 1; }
    for _ in $(seq 1 100); do
      if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null; then
        echo "$port" > "$dir/port"
        # However the test that started it ends (killed at its time-out
        # too), the pooler goes with it.
        owner=$PPID
        (
          while kill -0 "$owner" 2>/dev/null && [ -f "$dir/bouncer.pid" ]; do sleep 1; done
          [ -f "$dir/bouncer.pid" ] && kill "$(cat "$dir/bouncer.pid")" 2>/dev/null
          rm -rf "$dir"
        ) </dev/null >/dev/null 2>&1 &
        disown
        exit 0
      fi
      sleep 0.1
    done
    echo "pgbouncer.sh: pgbouncer did not listen on $port" >&2
    cat "$dir/bouncer.log" >&2 || true
    exit 1
    ;;
  stop)
    if [ -f "$dir/bouncer.pid" ]; then
      pid=$(cat "$dir/bouncer.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
    ;;
  *) echo "usage: pgbouncer.sh start DIR SERVER_PORT MODE | stop DIR" >&2; exit 2 ;;
esac
