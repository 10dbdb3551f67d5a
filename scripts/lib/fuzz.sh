# The fuzz stage of scripts/test: every libFuzzer target of tests/fuzz run for a bounded time in
# a clang build with AddressSanitizer and UndefinedBehaviorSanitizer (its own build dir), failing
# on any crash, leak or sanitizer report; then a check that a planted out-of-bounds read is found
# in the same time. Source after common.sh.
#
# FUZZ_SECONDS: time per target (default 10). QV_FUZZ_STAGE=0 skips the stage, =1 runs it. Inputs that a run finds go to the build dir, never into the tree: a crash's
# input is printed and should be added to tests/fuzz/corpus/<target>/ once its fault is mended.

QV_FUZZ_BUILD=${QV_FUZZ_BUILD_DIR:-$QV_BUILD-fuzz}
QV_FUZZ_CC=${QV_FUZZ_CC:-clang-16}
QV_FUZZ_CXX=${QV_FUZZ_CXX:-clang++-16}

# On in CI; a local run (the landing runs included) leaves it out unless asked for: its own
# clang build takes minutes the first time.
qv_fuzz_wanted() {
  case "${QV_FUZZ_STAGE:-}" in
    0|no|off|false) return 1 ;;
    1|yes|on|true) return 0 ;;
  esac
  [ "${CI:-}" = "true" ]
}

# Runs one target for FUZZ_SECONDS over a fresh copy of its seeds; its log is <work>/<name>.log.
qv_fuzz_run() {
  local bin=$1 name=$2 seconds=$3 work=$4
  local seeds="$QV_ROOT/tests/fuzz/corpus/$name" dict=()
  # A target's dictionary, when it has one: tests/fuzz/<name>.dict.
  [ -f "$QV_ROOT/tests/fuzz/$name.dict" ] && dict=(-dict="$QV_ROOT/tests/fuzz/$name.dict")
  rm -rf "$work/$name"
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  # -timeout: an input taking 10 s counts as a hang; -rss_limit_mb: as a memory blow-up.
  "$bin" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$name/artifacts/" "$work/$name/corpus" "$seeds" >"$work/$name.log" 2>&1
}

# Configures and builds the fuzz targets.
qv_fuzz_build() {
  echo "fuzz: building the targets with $QV_FUZZ_CXX in $QV_FUZZ_BUILD"
  QV_BUILD=$QV_FUZZ_BUILD qv_configure -DCMAKE_C_COMPILER="$QV_FUZZ_CC" -DCMAKE_CXX_COMPILER="$QV_FUZZ_CXX" \
    -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF || return 1
  QV_BUILD=$QV_FUZZ_BUILD qv_build --target qv_fuzz || return 1
}

# Starts the build in the background (scripts/test, at its start); qv_fuzz_stage waits for it.
qv_fuzz_build_bg() { qv_bg_start fuzz "$QV_FUZZ_BUILD" qv_fuzz_build; }

qv_fuzz_stage() {
  local t2 t3 status=0 cache build_wall build_cpu label seconds=${FUZZ_SECONDS:-10} jobs names=() name bin work
  qv_clock_start
  qv_stage_build fuzz "$QV_FUZZ_BUILD" qv_fuzz_build || return 1

  local symbolizer
  symbolizer=$(command -v "llvm-symbolizer-${QV_FUZZ_CXX##*-}" || true)
  [ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
  export ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}"
  export UBSAN_OPTIONS="print_stacktrace=1 ${UBSAN_OPTIONS:-}"
  work="$QV_FUZZ_BUILD/fuzz-runs"
  mkdir -p "$work"
  for bin in "$QV_FUZZ_BUILD"/fuzz/fuzz_*; do names+=("$(basename "$bin")"); done
  jobs=$(qv_jobs)
  echo "fuzz: ${#names[@]} targets, ${seconds}s each, $jobs at a time"

  # Up to $jobs targets at once; each one's exit status is kept in <work>/<name>.rc.
  # Waits name the targets' pids: the test servers are children of this shell too.
  local pids=() live pid
  for name in "${names[@]}"; do
    while [ "${#pids[@]}" -ge "$jobs" ]; do
      wait -n "${pids[@]}" || true
      live=()
      for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && live+=("$pid"); done
      pids=("${live[@]}")
    done
    ( qv_fuzz_run "$QV_FUZZ_BUILD/fuzz/$name" "${name#fuzz_}" "$seconds" "$work"; echo $? >"$work/${name#fuzz_}.rc" ) &
    pids+=("$!")
  done
  wait "${pids[@]}" 2>/dev/null || true
  t2=$(date +%s)
  for name in "${names[@]}"; do
    name=${name#fuzz_}
    local rc runs
    rc=$(cat "$work/$name.rc" 2>/dev/null || echo 1)
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$' || true)
    if [ "$rc" = 0 ]; then
      printf 'fuzz: %-20s ok (%s runs)\n' "$name" "${runs:-?}"
    else
      status=1
      printf 'fuzz: %-20s FAILED (exit %s); input: %s\n' "$name" "$rc" "$(ls "$work/$name/artifacts/"* 2>/dev/null | tr '\n' ' ')"
      grep -v '^#[0-9]' "$work/$name.log" | tail -n 60
    fi
  done

  # The request target built over a chunked decoder with a planted read past its input (the seeds
  # do not reach it): the fuzzer must report it, or the stage would miss such faults. It is usually
  # found in a few seconds; the bound (at least 60 s) only keeps a slow machine from failing it.
  local planted_rc=0 caught planted_seconds=$(( seconds > 60 ? seconds : 60 ))
  qv_fuzz_run "$QV_FUZZ_BUILD/fuzz-planted/fuzz_planted_http_request" http_request "$planted_seconds" "$work/planted" ||
    planted_rc=$?
  t3=$(date +%s)
  if [ "$planted_rc" != 0 ] && grep -q 'ERROR: AddressSanitizer: heap-buffer-overflow' "$work/planted/http_request.log"; then
    caught=$(grep -oE '^#[0-9]+' "$work/planted/http_request.log" | tail -n 1 || true)
    echo "fuzz: planted fault found in $((t3 - t2))s (after ${caught:-?} runs)"
  else
    status=1
    echo "fuzz: FAILED: the planted out-of-bounds read was not found in ${planted_seconds}s"
    tail -n 30 "$work/planted/http_request.log"
  fi
  qv_clock_lap
  qv_stage_row "$label" "$build_wall" "$build_cpu" "$QV_LAP_WALL" "$QV_LAP_CPU" "$cache"
  return $status
}
