# Shared by the project's scripts: paths, build and ccache settings.
QV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
QV_BUILD=${QV_BUILD_DIR:-$QV_ROOT/build}

# A fresh clone in another folder still hits the cache.
export CCACHE_BASEDIR="$QV_ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

# The stage table scripts/test prints at the end. CPU seconds are user+sys of this shell's finished
# children (compilers, linkers, ctest and its tests): on a shared or loaded machine they hold
# where wall time does not, and a parallel build on N free cores takes about CPU/N.
QV_STAGE_ROWS=()
QV_BG_NAMES=()
QV_START_WALL=$(date +%s)
qv_cpu_ticks() { awk '{print $16 + $17}' /proc/$$/stat; }
qv_clock_start() { QV_CLOCK_WALL=$(date +%s); QV_CLOCK_CPU=$(qv_cpu_ticks); }
# Sets QV_LAP_WALL and QV_LAP_CPU (seconds) to the time since the last qv_clock_start or lap.
qv_clock_lap() {
  local w c; w=$(date +%s); c=$(qv_cpu_ticks)
  QV_LAP_WALL=$((w - QV_CLOCK_WALL)); QV_LAP_CPU=$(( (c - QV_CLOCK_CPU) / $(getconf CLK_TCK) ))
  QV_CLOCK_WALL=$w; QV_CLOCK_CPU=$c
}
# ccache counts of one stage alone, kept in its own log (the cache and its counters are shared).
qv_ccache_begin() {
  export CCACHE_STATSLOG="$1/ccache-stats.log"
  mkdir -p "$1"; rm -f "$CCACHE_STATSLOG"
}
# qv_ccache_hits DIR: "hits/calls" of the stage whose log qv_ccache_begin DIR started.
qv_ccache_hits() {
  local log="$1/ccache-stats.log"
  unset CCACHE_STATSLOG
  if [ -n "${CCACHE_DISABLE:-}" ] || ! command -v ccache >/dev/null; then echo "off"; return; fi
  [ -f "$log" ] || { echo "0/0"; return; }
  local hits calls
  hits=$(grep -cE '^(direct|preprocessed)_cache_hit$' "$log" || true)
  calls=$(grep -cE '^((direct|preprocessed)_cache_hit|cache_miss)$' "$log" || true)
  echo "$hits/$calls"
}

# The builds of the later stages (ThreadSanitizer, fuzz) run in the background at idle priority
# from the start: they take only the CPU time the foreground leaves (a configure on one core,
# link steps, tests waiting on sockets and timers), and the foreground keeps its speed.
# qv_bg_start NAME DIR COMMAND...: runs COMMAND with its output in DIR/build.log.
qv_bg_start() {
  local name=$1 dir=$2; shift 2
  mkdir -p "$dir"
  rm -f "$dir/build.done"
  (
    set +e
    chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || renice -n 19 -p "$BASHPID" >/dev/null 2>&1
    QV_JOBS=$(qv_bg_jobs)
    start=$(date +%s)
    qv_ccache_begin "$dir"
    "$@" >"$dir/build.log" 2>&1
    rc=$?
    read -r -a st < "/proc/$BASHPID/stat"
    # This shell's own CPU and its finished children's, in clock ticks: what the parent is
    # charged when it reaps this shell.
    echo "$rc $(( $(date +%s) - start )) $(( st[13] + st[14] + st[15] + st[16] )) $(qv_ccache_hits "$dir")" >"$dir/build.done"
  ) &
  printf -v "QV_BG_PID_$name" '%s' "$!"
  QV_BG_NAMES+=("$name")
}
qv_bg_started() { local v="QV_BG_PID_$1"; [ -n "${!v:-}" ]; }
# qv_bg_wait NAME DIR: waits for the build, shows its output, sets QV_BG_WALL, QV_BG_CPU (seconds)
# and QV_BG_CACHE, keeps its CPU out of the current clock lap; fails if the build failed.
qv_bg_wait() {
  local name=$1 dir=$2 v="QV_BG_PID_$1" rc=1 wall=0 ticks=0 cache=-
  # Nothing runs in front of it now: the rest of the build runs at normal priority.
  qv_normal_priority "${!v}"
  wait "${!v}" || true
  printf -v "QV_BG_PID_$name" '%s' ""
  cat "$dir/build.log" 2>/dev/null || true
  [ -f "$dir/build.done" ] && read -r rc wall ticks cache < "$dir/build.done"
  QV_CLOCK_CPU=$(( ${QV_CLOCK_CPU:-0} + ticks ))
  QV_BG_WALL=$wall QV_BG_CPU=$(( ticks / $(getconf CLK_TCK) )) QV_BG_CACHE=$cache
  [ "$rc" = 0 ]
}
# qv_stage_build NAME DIR BUILD_FN: the stage's build, taken from the background one if it was
# started, else built now. Sets the caller's build_wall, build_cpu, cache and label (NAME, marked
# with * when built in the background). Call it after qv_clock_start.
qv_stage_build() {
  local name=$1 dir=$2 fn=$3
  if qv_bg_started "$name"; then
    qv_bg_wait "$name" "$dir" || { echo "$name: the build failed"; return 1; }
    build_wall=$QV_BG_WALL build_cpu=$QV_BG_CPU cache=$QV_BG_CACHE label="$name*"
    qv_clock_lap
  else
    qv_ccache_begin "$dir"
    "$fn" || return 1
    qv_clock_lap
    build_wall=$QV_LAP_WALL build_cpu=$QV_LAP_CPU cache=$(qv_ccache_hits "$dir") label=$name
  fi
}
# Ends the background builds still running (the script stops early) and everything under them.
qv_bg_stop() {
  local name v
  for name in "${QV_BG_NAMES[@]}"; do
    v="QV_BG_PID_$name"
    [ -n "${!v:-}" ] && qv_kill_tree "${!v}"
  done
  return 0
}
qv_normal_priority() {
  local child
  chrt --other -p 0 "$1" >/dev/null 2>&1 || true
  renice -n 0 -p "$1" >/dev/null 2>&1 || true
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do qv_normal_priority "$child"; done
}
qv_kill_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do qv_kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}

# qv_stage_row NAME BUILD_WALL BUILD_CPU RUN_WALL RUN_CPU CACHE
qv_stage_row() { QV_STAGE_ROWS+=("$*"); }
qv_stage_table() {
  local row name bw bc rw rc cache tw=0 tc=0
  printf '\n%-8s %10s %10s %10s %10s  %s\n' stage build "build cpu" run "run cpu" "ccache hits"
  for row in "${QV_STAGE_ROWS[@]}"; do
    read -r name bw bc rw rc cache <<< "$row"
    printf '%-8s %9ss %9ss %9ss %9ss  %s\n' "$name" "$bw" "$bc" "$rw" "$rc" "$cache"
    tw=$((tw + bw + rw)); tc=$((tc + bc + rc))
  done
  # Builds in the background overlap the other stages: the total is the time this run took.
  tw=$(( $(date +%s) - QV_START_WALL ))
  printf '%-8s %9ss wall, %ss cpu (%d:%02d min)\n' total "$tw" "$tc" $((tw / 60)) $((tw % 60))
  [ "${#QV_BG_NAMES[@]}" -eq 0 ] || echo "(* built in the background at idle priority, beside the stages before it)"
}

# The assertion lines of failed tests, gathered after each ctest run and printed last: CI shows
# only a run's head and tail.
QV_FAILURE_DIGEST=""
qv_failure_digest() {
  [ -n "$QV_FAILURE_DIGEST" ] || QV_FAILURE_DIGEST=$(mktemp /tmp/qv-failures-XXXXXX)
  python3 "$QV_ROOT/scripts/lib/failures.py" "$1" >> "$QV_FAILURE_DIGEST" 2>&1 || true
}
qv_failure_digest_print() {
  [ -n "$QV_FAILURE_DIGEST" ] || return 0
  if [ -s "$QV_FAILURE_DIGEST" ]; then
    echo; echo "failed tests, their assertion lines:"; cat "$QV_FAILURE_DIGEST"
  fi
  rm -f "$QV_FAILURE_DIGEST"
}

qv_jobs() {
  if [ -n "${QV_JOBS:-}" ]; then echo "$QV_JOBS"; return; fi
  local n; n=$(nproc)
  # The heaviest translation units need about 2 GB each.
  local mem_jobs=$(( $(awk '/MemAvailable/ {print int($2/2097152)}' /proc/meminfo) ))
  [ "$mem_jobs" -lt 1 ] && mem_jobs=1
  [ "$n" -gt "$mem_jobs" ] && n=$mem_jobs
  echo "$n"
}

# Jobs of each background build. Ninja keeps its job count to the end, and a background build
# outlives the stage in front of it: with half the cores (one of two) it would leave the other
# idle once it runs alone. So each takes every core, as far as the memory beside the foreground's
# compilers holds two such builds (their compilers wait at idle priority, holding their memory),
# and at least half of them.
qv_bg_jobs() {
  local n mem_jobs bg
  n=$(qv_jobs)
  mem_jobs=$(awk '/MemAvailable/ {print int($2/2097152)}' /proc/meminfo)
  bg=$(( (mem_jobs - n) / 2 ))
  [ "$bg" -lt $(( (n + 1) / 2 )) ] && bg=$(( (n + 1) / 2 ))
  [ "$bg" -gt "$n" ] && bg=$n
  echo "$bg"
}

qv_configure() {
  cmake -S "$QV_ROOT" -B "$QV_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

qv_build() {
  cmake --build "$QV_BUILD" -j "$(qv_jobs)" "$@"
}

# A TCP port on 127.0.0.1 that no socket uses right now, below the kernel's ephemeral range
# (outgoing connections take ports from that range and would collide with a listener).
qv_free_port() {
  local lo hi p
  read -r lo hi < /proc/sys/net/ipv4/ip_local_port_range
  [ "$lo" -gt 21000 ] || lo=60000
  while :; do
    p=$(( 20000 + RANDOM % (lo - 20000) ))
    if ! ss -Htan "( sport = :$p )" | grep -q .; then echo "$p"; return; fi
  done
}

# Installs the plugin SDK of the build into a throwaway prefix and builds the sample plugins
# out of tree against it, as an outside author would; exports QV_SAMPLE_PLUGINS_DIR (each
# plugin in <dir>/<name>/plugin.so) and QV_SDK_PREFIX (the installed SDK). QV_SAMPLE_TARGETS
# (space-separated) builds only those.
qv_build_sample_plugins() {
  local prefix="$QV_BUILD/sdk-prefix" out="$QV_BUILD/sample-plugins" launcher=()
  rm -rf "$prefix"
  cmake --install "$QV_BUILD" --component sdk --prefix "$prefix" >/dev/null
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$QV_ROOT/tests/extensions/sample_plugins" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" "${launcher[@]}" "$@" >/dev/null
  local targets=()
  [ -n "${QV_SAMPLE_TARGETS:-}" ] && read -ra targets <<< "--target $QV_SAMPLE_TARGETS"
  cmake --build "$out" -j "$(qv_jobs)" "${targets[@]}" >/dev/null
  export QV_SAMPLE_PLUGINS_DIR="$out" QV_SDK_PREFIX="$prefix"
}
