# Throwaway database, etcd and Docker engine servers for the tests: private data dirs, loopback only.
# Source after common.sh; call qv_servers_start, and qv_servers_stop on exit.

QV_SRV_PIDS=()
QV_SRV_DIR=""
QV_PG_DIR=""
QV_DOCKER_DIR=""
QV_DOCKER_PID=""

qv_srv_log() { echo "test-servers: $*" >&2; }

qv_servers_start() {
  QV_SRV_DIR="$QV_BUILD/test-servers/run-$$"
  rm -rf "$QV_SRV_DIR"; mkdir -p "$QV_SRV_DIR"
  local failed=()
  qv_try_start qv_start_mariadb || failed+=(mariadb)
  qv_try_start qv_start_postgres || failed+=(postgresql)
  qv_try_start qv_start_etcd || failed+=(etcd)
  qv_try_start qv_start_dockerd || failed+=(dockerd)
  if [ ${#failed[@]} -gt 0 ]; then
    qv_srv_log "failed to start: ${failed[*]}"
    if [ "${CI:-}" = "true" ]; then return 1; fi
    qv_srv_log "tests that need them will be skipped (they fail under CI=true)"
  fi
  return 0
}

qv_wait_pid_gone() { wait "$1" 2>/dev/null || true; }

# A loaded machine or a port taken between choosing and binding can fail one start: try again
# with fresh ports and a fresh data dir.
qv_try_start() {
  local attempt
  for attempt in 1 2 3; do
    "$1" && return 0
    qv_srv_log "$1: attempt $attempt failed"
  done
  return 1
}

# Shows the end of a server's log before its directory is removed.
qv_srv_tail() { [ -f "$1" ] && tail -n 15 "$1" | sed 's/^/    /' >&2; return 0; }

qv_start_mariadb() {
  command -v mariadbd >/dev/null || { qv_srv_log "mariadbd not installed"; return 1; }
  local tmpl="$QV_BUILD/test-servers/mariadb-template"
  if [ ! -f "$tmpl/.ready" ]; then
    rm -rf "$tmpl"; mkdir -p "$tmpl"
    mariadb-install-db --no-defaults --datadir="$tmpl" --user=root --auth-root-authentication-method=normal \
      --skip-test-db --skip-name-resolve --innodb-log-file-size=8M >"$QV_SRV_DIR/mariadb-install.log" 2>&1 \
      || { qv_srv_log "mariadb-install-db failed (see $QV_SRV_DIR/mariadb-install.log)"; return 1; }
    touch "$tmpl/.ready"
  fi
  local d="$QV_SRV_DIR/mariadb" port; port=$(qv_free_port)
  rm -rf "$d"; cp -a "$tmpl" "$d"
  local sock; sock=$(mktemp -u /tmp/qv-mysql-XXXXXX.sock)
  (cd "$d" && exec mariadbd --no-defaults --datadir="$d" --user=root --socket="$sock" --port="$port" \
      --bind-address=127.0.0.1 --skip-log-bin --innodb-flush-log-at-trx-commit=0 --skip-name-resolve \
      --max-connections=500 >"$d.log" 2>&1) &
  local pid=$!
  QV_SRV_PIDS+=("$pid")
  for _ in $(seq 1 300); do
    if mariadb-admin --no-defaults -uroot -h127.0.0.1 -P"$port" --protocol=tcp ping >/dev/null 2>&1; then
      export QV_TEST_MYSQL_HOST=127.0.0.1 QV_TEST_MYSQL_PORT=$port QV_TEST_MYSQL_USER=root QV_TEST_MYSQL_PASSWORD=""
      export QV_TEST_MYSQL_SOCKET=$sock
      qv_srv_log "mariadb on 127.0.0.1:$port"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  qv_srv_log "mariadb did not become ready:"; qv_srv_tail "$d.log"
  kill -TERM "$pid" 2>/dev/null; qv_wait_pid_gone "$pid"; return 1
}

qv_start_postgres() {
  local bin=/usr/lib/postgresql/15/bin
  [ -x "$bin/postgres" ] || { qv_srv_log "postgresql-15 not installed"; return 1; }
  # The data dir must be reachable by the postgres user; fall back to /tmp when the tree is not.
  local base="$QV_SRV_DIR"
  if ! runuser -u postgres -- test -x "$base" 2>/dev/null; then base=$(mktemp -d /tmp/qv-pg-XXXXXX); QV_PG_DIR=$base; fi
  local parent="$base/pg" port; port=$(qv_free_port)
  rm -rf "$parent"; mkdir -p "$parent"; chown postgres:postgres "$parent"
  local d="$parent/data"
  runuser -u postgres -- "$bin/initdb" -D "$d" -U postgres --auth=trust --no-sync -E UTF8 --locale=C.UTF-8 \
    >"$parent/initdb.log" 2>&1 || { qv_srv_log "initdb failed (see $parent/initdb.log)"; return 1; }
  runuser -u postgres -- "$bin/pg_ctl" -D "$d" -w -l "$parent/server.log" \
    -o "-p $port -k $d -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=300" start >/dev/null 2>&1 \
    || { qv_srv_log "postgres did not start:"; qv_srv_tail "$parent/server.log";
         runuser -u postgres -- "$bin/pg_ctl" -D "$d" -m immediate stop >/dev/null 2>&1; return 1; }
  QV_PG_DATA=$d
  export QV_TEST_PG_HOST=127.0.0.1 QV_TEST_PG_PORT=$port QV_TEST_PG_USER=postgres QV_TEST_PG_PASSWORD=""
  qv_srv_log "postgresql on 127.0.0.1:$port"
}

qv_start_etcd() {
  command -v etcd >/dev/null || { qv_srv_log "etcd not installed"; return 1; }
  local d="$QV_SRV_DIR/etcd" cport pport; cport=$(qv_free_port); pport=$(qv_free_port)
  while [ "$pport" = "$cport" ]; do pport=$(qv_free_port); done
  rm -rf "$d"; mkdir -p "$d"
  # Debian 12's etcd 3.4 refuses to start on arm64 unless the architecture is named here.
  (cd "$d" && ETCD_UNSUPPORTED_ARCH=$(dpkg --print-architecture) exec etcd --name qv --data-dir "$d/data" --enable-v2 \
      --listen-client-urls "http://127.0.0.1:$cport" --advertise-client-urls "http://127.0.0.1:$cport" \
      --listen-peer-urls "http://127.0.0.1:$pport" --initial-advertise-peer-urls "http://127.0.0.1:$pport" \
      --initial-cluster "qv=http://127.0.0.1:$pport" >"$d/etcd.log" 2>&1) &
  local pid=$!
  QV_SRV_PIDS+=("$pid")
  for _ in $(seq 1 300); do
    if curl -fsS "http://127.0.0.1:$cport/health" >/dev/null 2>&1; then
      export QV_TEST_ETCD_URL="http://127.0.0.1:$cport"
      qv_srv_log "etcd on 127.0.0.1:$cport"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  qv_srv_log "etcd did not become ready:"; qv_srv_tail "$d/etcd.log"
  kill -TERM "$pid" 2>/dev/null; qv_wait_pid_gone "$pid"; return 1
}

# A private Docker engine: no firewall, forwarding or bridge changes on the host; containers
# run with --network host and listen on 127.0.0.1. The test image is imported from a busybox
# rootfs (nothing is pulled).
qv_start_dockerd() {
  command -v dockerd >/dev/null || { qv_srv_log "dockerd not installed"; return 1; }
  command -v busybox >/dev/null || { qv_srv_log "busybox not installed"; return 1; }
  # Socket paths are short-lived and must stay short: keep the run dir under /tmp.
  local d; d=$(mktemp -d /tmp/qv-docker-XXXXXX)
  QV_DOCKER_DIR=$d
  (cd "$d" && exec dockerd --host "unix://$d/docker.sock" --data-root "$d/root" --exec-root "$d/exec" \
      --pidfile "$d/pid" --iptables=false --ip-forward=false --bridge=none >"$d/dockerd.log" 2>&1) &
  QV_DOCKER_PID=$!
  local ok=""
  for _ in $(seq 1 300); do
    if DOCKER_HOST="unix://$d/docker.sock" docker version >/dev/null 2>&1; then ok=1; break; fi
    kill -0 "$QV_DOCKER_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$ok" ]; then
    qv_srv_log "dockerd did not become ready:"; qv_srv_tail "$d/dockerd.log"
    qv_stop_dockerd; return 1
  fi
  mkdir -p "$d/rootfs/bin"
  cp "$(command -v busybox)" "$d/rootfs/bin/busybox"
  local a
  for a in $("$d/rootfs/bin/busybox" --list); do [ "$a" = busybox ] || ln -sf busybox "$d/rootfs/bin/$a"; done
  tar -C "$d/rootfs" -cf "$d/rootfs.tar" . && rm -rf "$d/rootfs"
  if ! DOCKER_HOST="unix://$d/docker.sock" docker import "$d/rootfs.tar" qv-busybox:test >/dev/null 2>&1; then
    qv_srv_log "docker import of the test image failed"; qv_stop_dockerd; return 1
  fi
  export QV_TEST_DOCKER_HOST="unix://$d/docker.sock" QV_TEST_DOCKER_IMAGE=qv-busybox:test
  qv_srv_log "dockerd on $QV_TEST_DOCKER_HOST"
}

qv_stop_dockerd() {
  [ -n "$QV_DOCKER_DIR" ] || return 0
  local d=$QV_DOCKER_DIR
  if [ -n "$QV_DOCKER_PID" ]; then
    local ids; ids=$(DOCKER_HOST="unix://$d/docker.sock" timeout 20 docker ps -aq 2>/dev/null || true)
    [ -n "$ids" ] && DOCKER_HOST="unix://$d/docker.sock" timeout 30 docker rm -f $ids >/dev/null 2>&1
    kill -TERM "$QV_DOCKER_PID" 2>/dev/null; qv_wait_pid_gone "$QV_DOCKER_PID"
  fi
  # What the engine left mounted under its roots.
  awk -v p="$d/" 'index($2, p) == 1 {print $2}' /proc/self/mounts | sort -r | while read -r m; do umount -l "$m" 2>/dev/null; done
  rm -rf "$d"
  QV_DOCKER_DIR=""; QV_DOCKER_PID=""
}

qv_servers_stop() {
  qv_stop_dockerd
  local p
  for p in "${QV_SRV_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${QV_SRV_PIDS[@]}"; do qv_wait_pid_gone "$p"; done
  if [ -n "${QV_PG_DATA:-}" ]; then
    runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$QV_PG_DATA" -m immediate stop >/dev/null 2>&1 || true
  fi
  [ -n "${QV_TEST_MYSQL_SOCKET:-}" ] && rm -f "$QV_TEST_MYSQL_SOCKET" "$QV_TEST_MYSQL_SOCKET.lock"
  [ -n "$QV_SRV_DIR" ] && rm -rf "$QV_SRV_DIR"
  [ -n "$QV_PG_DIR" ] && rm -rf "$QV_PG_DIR"
  QV_SRV_PIDS=()
}
