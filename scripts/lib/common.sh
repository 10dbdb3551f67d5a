# Shared by the project's scripts: paths, build and ccache settings.
QV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
QV_BUILD=${QV_BUILD_DIR:-$QV_ROOT/build}

# A fresh clone in another folder still hits the cache.
export CCACHE_BASEDIR="$QV_ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}

qv_jobs() {
  if [ -n "${QV_JOBS:-}" ]; then echo "$QV_JOBS"; return; fi
  local n; n=$(nproc)
  # The heaviest translation units need about 1.5 GB each.
  local mem_jobs=$(( $(awk '/MemAvailable/ {print int($2/1572864)}' /proc/meminfo) ))
  [ "$mem_jobs" -lt 1 ] && mem_jobs=1
  [ "$n" -gt "$mem_jobs" ] && n=$mem_jobs
  echo "$n"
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
