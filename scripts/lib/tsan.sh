# The ThreadSanitizer stage of scripts/test: the concurrency-heavy tests in an instrumented build.
# Source after common.sh. It builds only the test binaries that hold those tests, each from the
# sources that hold them, in their own build dir, and fails on the first race TSan reports.

QV_TSAN_BUILD=${QV_TSAN_BUILD_DIR:-$QV_BUILD-tsan}
QV_TSAN_TARGETS=(kernel_tests gateway_tests monitoring_tests security_tests http_tests identity_tests admin_tests extensions_tests
  ops_tests containers_tests market_tests)

# Whole suites, or single Suite.Case names (ctest's test names), whose cases run threads, io
# threads or overlapping coroutines against shared managers: the proxy, router, registry,
# balancer, sessions, breaker, bulkhead, rate limits and protection, the IP lists and WAF rules
# republished while blocks change, metrics and tracing, key files
# saved from several threads, retries paused on a clock another thread moves, and the
# http runtime, client and server underneath them; plugin middleware on served requests, the
# plugin log ring, port hooks, port listeners and background tasks; functional modules started
# and stopped from several threads; the admin menu built while it changes; the API-key store's
# background writer of last uses; load tests (requests and cancellation on an io thread, records
# read from worker threads); container request tracking while starts and stops replace the tracked
# set; the external data API's transaction records begun and ended from several threads, and the
# database endpoint limiter admitting from several; update jobs created from several threads, run on
# io threads and written from the worker pool. The routing API, parallel login and API-key cases write through
# MariaDB, started for the main stage and still running.
QV_TSAN_SUITES=(
  ServiceProxy OptimizedProxy Router RoutingApiTest.ConcurrentWritesGetDistinctConsecutiveVersions
  LoginPageTest.ParallelFailuresEachCountAndAdministratorLocksHold
  ServiceRegistryTest ServiceRegistryProviders LoadBalancer SessionManagerTest
  HealthCheckerTest StaticServices
  CircuitBreaker FaultToleranceManager RetryHandler Bulkhead ResilienceManager AutoRecovery
  GracefulDegradation LoadManagerQueue LoadManagerProcessor LoadManagerRateLimit
  ConsulProvider EtcdProvider KubernetesProvider
  MetricsCollector PerformanceMonitor Tracer Benchmark PerformanceRoutesTest.TargetsCapsAndOneTestAtATime
  SecurityProtection SecurityManagerConcurrency EncryptionKeyManager.ManagersSavingAtOnceFromSeveralThreadsKeepEveryKey
  DeliveryGuarantee.AnAlwaysFailingHandlerIsTriedFourTimesWithDoublingPauses
  Runtime AsyncSemaphore SingleFlight PeriodicTask HttpClientOnRuntime HttpClient Server Snapshot SnapshotCell PerThread
  Middleware PluginLogRing PluginPortHookRegistry PluginResourceRegistry PluginUnloadUnderLoad
  PluginPortManager.ConcurrentStartsAndStopsLeaveAtMostOneServer
  ModuleRuntimeTest.ConcurrentStartsStopsAndRequests MenuManagerTest.ConcurrentReadersAndWriters
  ApiKeyStoreTest.LastUseAfterCacheHitsIsWrittenInTheBackgroundNewestFirst ApiKeyStoreTest.ParallelChecksShareTheBackgroundWriter
  ContainerTracking
  DbQueryTransactions.ParallelBeginsOfOneIdRegisterItOnce DbEndpointRateLimiter.ParallelAdmissionsStopAtTheLimit
  UpdateJobManagerTest.ConcurrentFiftyDryRunJobsComplete UpdateJobManagerTest.ConcurrentInProcessJobsRunOneAtATime
)
# The sample plugins and modules those suites load (PluginUnloadUnderLoad, the module runtime);
# the others are left unbuilt.
QV_TSAN_SAMPLE_TARGETS=(sample_routes sample_middleware sample_module_demo sample_module_menu_only)
# Cases that assert wall-clock bounds: instrumented code runs several times slower, so they run
# one at a time after the others instead of competing with them for the cores.
QV_TSAN_SERIAL=(
  ServiceProxy.ConcurrentRequestsToOneSlowEndpointOverlap
  HttpClient.FailuresAreToldApart HttpClient.StreamEndsAtItsTimeBound
  Server.HeaderAndBodyLimitsAndSlowClient AsyncSemaphore.ReleaseFromAnotherThreadWakesTheWaiter
  Benchmark.RateTest Benchmark.ConcurrentTestCancelsWhatIsStillRunning
)
# Cases of those suites that run on one thread only: a race needs two, so under ThreadSanitizer
# they would only repeat the main stage, several times slower.
QV_TSAN_SKIP=(
  Tracer.StoreFindsExactlyTheTracesAModelKeeps
)

qv_tsan_wanted() {
  case "${QV_TSAN_STAGE:-}" in
    0|no|off|false) return 1 ;;
    1|yes|on|true) return 0 ;;
  esac
  [ "${CI:-}" = "true" ] && return 0
  # A filtered run (scripts/test -R ...) is a quick loop: the stage is left out unless asked for.
  [ "$#" -eq 0 ]
}

# A ctest regex for suite names (any case of the suite) and Suite.Case names (that case alone).
qv_tsan_regex() {
  local e out=()
  for e in "$@"; do
    if [[ $e == *.* ]]; then out+=("${e//./\\.}\$"); else out+=("$e\\."); fi
  done
  (IFS='|'; echo "^(${out[*]})")
}

# Configures and builds the instrumented test binaries and the sample plugins they load.
qv_tsan_build() {
  local suites=("${QV_TSAN_SUITES[@]%%.*}" "${QV_TSAN_SERIAL[@]%%.*}")
  echo "tsan: building ${QV_TSAN_TARGETS[*]} in $QV_TSAN_BUILD"
  QV_BUILD=$QV_TSAN_BUILD qv_configure -DQV_TSAN=ON -DQV_BUILD_BENCH=OFF \
    "-DQV_TSAN_SUITES=$(IFS=';'; echo "${suites[*]}")" || return 1
  QV_BUILD=$QV_TSAN_BUILD qv_build --target "${QV_TSAN_TARGETS[@]}" || return 1
  # Plugins loaded by these tests run instrumented too, against the instrumented SDK.
  QV_BUILD=$QV_TSAN_BUILD QV_SAMPLE_TARGETS="${QV_TSAN_SAMPLE_TARGETS[*]}" qv_build_sample_plugins -DCMAKE_CXX_FLAGS=-fsanitize=thread \
    -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread || return 1
}

# Starts the build in the background (scripts/test, at its start); qv_tsan_stage waits for it.
qv_tsan_build_bg() { qv_bg_start tsan "$QV_TSAN_BUILD" qv_tsan_build; }

qv_tsan_stage() {
  local status=0 all serial others cache build_wall build_cpu label
  qv_clock_start
  qv_stage_build tsan "$QV_TSAN_BUILD" qv_tsan_build || return 1
  export QV_SAMPLE_PLUGINS_DIR="$QV_TSAN_BUILD/sample-plugins"

  all=$(qv_tsan_regex "${QV_TSAN_SUITES[@]}")
  serial=$(qv_tsan_regex "${QV_TSAN_SERIAL[@]}")
  # Left out of the parallel run: the serial cases, and the skipped ones (an empty list would
  # give a pattern that matches every name).
  others=$serial
  [ "${#QV_TSAN_SKIP[@]}" -eq 0 ] || others="$serial|$(qv_tsan_regex "${QV_TSAN_SKIP[@]}")"
  # halt_on_error ends a test at its first report with exit code 66, so ctest marks it failed.
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 suppressions=$QV_ROOT/tests/tsan.supp ${TSAN_OPTIONS:-}"
  ctest --test-dir "$QV_TSAN_BUILD" --output-on-failure --timeout 300 --no-tests=error -j "$(nproc)" -R "$all" -E "$others" || status=$?
  [ "$status" -eq 0 ] || qv_failure_digest "$QV_TSAN_BUILD"
  local serial_status=0
  ctest --test-dir "$QV_TSAN_BUILD" --output-on-failure --timeout 300 --no-tests=error -R "$serial" || serial_status=$?
  [ "$serial_status" -eq 0 ] || { status=$serial_status; qv_failure_digest "$QV_TSAN_BUILD"; }
  qv_clock_lap
  qv_stage_row "$label" "$build_wall" "$build_cpu" "$QV_LAP_WALL" "$QV_LAP_CPU" "$cache"
  return $status
}
