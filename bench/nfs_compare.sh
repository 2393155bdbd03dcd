#!/bin/bash
# NFS comparison: tetherd against nfs-ganesha 4.3 (VFS backend over a tmpfs directory), both
# driven by the same client, build/bench/loadgen/nfs_loadgen, at the same shapes (connections x
# calls in flight), alternating the two servers within every round. Prints a table of the
# median figures per workload and shape and, where both servers answer the workload, their
# ratio (tetherd / ganesha), with the lowest and highest ratio of a single round beside it.
#
# How both are reached: each server runs in a network namespace of its own (only lo, up), with
# a mount namespace of its own for a private /run and its own rpcbind. Both register NFS
# version 3 with a port mapper and tetherd stops when it cannot, and both want TCP 2049; in
# separate namespaces neither can disturb the other's registration or listening socket, both
# serve on the standard ports, and the client reaches each the same way (127.0.0.1:2049, run
# inside that namespace with nsenter). Loopback costs the same in every namespace of one kernel.
# ganesha's root handle comes from its MOUNT (TCP 20048). tetherd serves the simulated cluster
# (build/tests/sim/qorv_sim_cluster, in tetherd's namespace on its fixed ports): the load
# generator is driven from the handle of the cluster's root directory
# (build/tests/tools/qorv_nfs_handle), and its GETATTR goes through the location database and a
# file server of the simulated cluster as a real one would.
#
# Memory: tetherd's resident set (VmRSS) is read after a warm-up run of GETATTR from 16
# clients and again after all rounds; the growth is printed beside the table.
#
# MOUNT itself is measured too, after the NFS rounds and in the same run: build/bench/nfsd_mount/
# bench_nfsd_mount (MNT+UMNT pairs and EXPORT calls from 1 and 8 clients) inside each server's
# namespace, against ganesha's MOUNT port and the export's path, and against tetherd's 2049 and
# "/qorv".
#
# Listing is measured last, in the same run: build/bench/nfsd_namespace/bench_nfs_namespace
# (nfs-ls of a directory of NS_COUNT empty files, and nfs_stat64 of every one of them through
# one mounted libnfs context) inside each server's namespace, against the same tree: ganesha's
# in its tmpfs export, tetherd's in the simulated cluster (both mounted by path).
#
# Nothing is started outside the namespaces: the packages are installed with a policy-rc.d that
# forbids maintainer scripts to start daemons; every server is stopped by its pid; the tmpfs and
# /run mounts live only in the namespaces and vanish with them. The scratch directory (logs,
# configuration, raw results) is removed unless KEEP=1 or something failed.
#
# Needs root. Usage: bench/nfs_compare.sh
# Environment: ROUNDS (5), DURATION and WARMUP seconds per phase (3, 1), SHAPES ("1x1 1x8 8x1
# 8x8 16x1"), GANESHA_OPS ("null,fsinfo,getattr"; ganesha also runs read and write when asked),
# TETHERD_OPS ("null,fsinfo,getattr"; "read" and "write" use the file below), NS_OPS (namespace
# phases both servers run after those in the same loop, in their root directory: "create+remove,
# mkdir+rmdir,rename"; empty skips them), SIZE (131072, READ and
# WRITE bytes), FILE_SIZE (67108864), READ_FORM (plain), COMP_THREADS (4), MOUNT_ROUNDS
# (ROUNDS; 0 skips the MOUNT figures), NS_ROUNDS (ROUNDS; 0 skips the listing figures),
# NS_COUNT (2000 files), TETHERD_FORMS (none), KEEP.
#
# TETHERD_FORMS ("lzf lz4 zlib encrypted", any of them) adds a tetherd of its own per form, each
# in a namespace of its own in front of a simulated cluster of its own, whose data file is
# written in that layout: compressed with that compressor, or with its data encrypted on a
# secure cluster (the cluster's server key random per run; tetherd's ticket file sealed with
# it, build/tests/tools/qorv_sealer). Each takes its turn in every round beside ganesha and the
# plain tetherd; its figures stand in rows of their own ("write-lz4"), beside ganesha's for the
# operation without the form.
set -euo pipefail
SELF=$(readlink -f "$0")
cd "$(dirname "$SELF")/.."
ROOT=$(pwd)
LOADGEN=$ROOT/build/bench/loadgen/nfs_loadgen
MOUNT_BENCH=$ROOT/build/bench/nfsd_mount/bench_nfsd_mount
NS_BENCH=$ROOT/build/bench/nfsd_namespace/bench_nfs_namespace
SIM=$ROOT/build/tests/sim/qorv_sim_cluster
NFS_HANDLE=$ROOT/build/tests/tools/qorv_nfs_handle
SEALER=$ROOT/build/tests/tools/qorv_sealer
GANESHA_MOUNT_PORT=20048
# READ: tetherd reads a file of FILE_SIZE bytes that the simulated cluster serves in READ_FORM
# (raw, plain, lzf, lz4, zlib, encrypted) with COMP_THREADS workers; ganesha one of the same
# size that the load generator writes into its tmpfs export first.
FILE_SIZE=${FILE_SIZE:-67108864}
READ_FORM=${READ_FORM:-plain}
COMP_THREADS=${COMP_THREADS:-4}

log() { printf '%s\n' "$*" >&2; }
die() { log "nfs_compare: $*"; exit 1; }

# Polls a condition (a command) every 50 ms for up to $1 seconds.
wait_for() {
  local seconds=$1; shift
  local tries=$((seconds * 20))
  while [ "$tries" -gt 0 ]; do
    "$@" && return 0
    sleep 0.05
    tries=$((tries - 1))
  done
  return 1
}

# Sends TERM to a pid, then KILL after $2 seconds; waits when it is our child.
stop_pid() {
  local pid=$1 seconds=${2:-10}
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait_for "$seconds" eval "! kill -0 $pid 2>/dev/null" || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# ---- inside a server's namespaces: "$0" --serve ganesha|tetherd DIR DRIVER_PID ----
serve() {
  local kind=$1 dir=$2 driver=$3
  RPCBIND_PID= GANESHA_PID= SERVER_PID= MONITOR_PID= SIM_PID=
  cleanup_serve() {
    if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
      kill -TERM "$SERVER_PID" 2>/dev/null || true
      # The monitor exits once the server has; it is not our child, so poll.
      wait_for 15 eval "! kill -0 ${MONITOR_PID:-$SERVER_PID} 2>/dev/null" || true
    fi
    for p in $SERVER_PID $MONITOR_PID; do kill -0 "$p" 2>/dev/null && kill -KILL "$p" || true; done
    stop_pid "$GANESHA_PID" 15
    stop_pid "$SIM_PID" 10
    stop_pid "$RPCBIND_PID" 5
  }
  trap cleanup_serve EXIT
  trap 'exit 0' TERM INT

  ip link set lo up
  mount --make-rprivate /
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -p /run/rpcbind
  /usr/sbin/rpcbind -f -w &
  RPCBIND_PID=$!
  echo "$RPCBIND_PID" > "$dir/rpcbind.pid"
  wait_for 10 eval 'rpcinfo -p 127.0.0.1 >/dev/null 2>&1' || { echo rpcbind > "$dir/failed"; exit 1; }

  if [ "$kind" = ganesha ]; then
    mkdir -p "$dir/export" "$dir/recovery"
    mount -t tmpfs -o size=2g,mode=0777 tmpfs "$dir/export"
    mkdir -m 0777 "$dir/export/ls"
    for i in $(seq 0 $((NS_COUNT - 1))); do : > "$dir/export/ls/$(printf 'f%04d' "$i")"; done
    cat > "$dir/ganesha.conf" <<EOF
NFS_CORE_PARAM {
  Protocols = 3;
  NFS_Port = 2049;
  MNT_Port = $GANESHA_MOUNT_PORT;
  Enable_NLM = false;
  Enable_RQUOTA = false;
}
NFSv4 {
  Graceless = true;
  RecoveryRoot = "$dir/recovery";
}
EXPORT {
  Export_Id = 1;
  Path = "$dir/export";
  Pseudo = /bench;
  Access_Type = RW;
  Squash = No_Root_Squash;
  Protocols = 3;
  Transports = TCP;
  SecType = sys;
  FSAL { Name = VFS; }
}
EOF
    /usr/bin/ganesha.nfsd -F -f "$dir/ganesha.conf" -L "$dir/ganesha.log" \
      -p "$dir/ganesha.pidfile" -N NIV_EVENT &
    GANESHA_PID=$!
    echo "$GANESHA_PID" > "$dir/server.pid"
    wait_for 30 eval 'grep -q "NFS SERVER INITIALIZED" "$dir/ganesha.log" 2>/dev/null' &&
      wait_for 10 eval 'rpcinfo -t 127.0.0.1 nfs 3 >/dev/null 2>&1' ||
      { echo ganesha > "$dir/failed"; exit 1; }
  else
    local home=$dir/home layout=plain key=
    [ "$kind" = tetherd ] || layout=${kind#tetherd-}
    local secure=()
    if [ "$layout" = encrypted ]; then
      key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
      secure=(--server-key "$key")
    fi
    mkdir -p "$home"/{conf,server,logs,pid} "$dir/sim"
    "$SIM" --dir "$dir/sim" --fixed-ports --dir-of "ls=$NS_COUNT" \
      --data-file "bench.dat=$FILE_SIZE" --read-form "$READ_FORM" --data-layout "$layout" \
      "${secure[@]}" > "$dir/sim.out" 2>&1 &
    SIM_PID=$!
    echo "$SIM_PID" > "$dir/sim.pid"
    wait_for 20 eval '[ -e "$dir/sim/ready" ]' || { echo sim > "$dir/failed"; exit 1; }
    "$NFS_HANDLE" /qorv/sim.cluster "$(cat "$dir/sim/root")" > "$dir/handle"
    "$NFS_HANDLE" /qorv/sim.cluster "$(cat "$dir/sim/fid.bench.dat")" > "$dir/file.handle"
    cp "$ROOT/build/regport" "$home/server/regport"
    printf 'loglevel error\ncompthreads %s\n' "$COMP_THREADS" > "$home/conf/shareway.conf"
    cp "$dir/sim/clusters.conf" "$home/conf/qorv-clusters.conf"
    if [ -n "$key" ]; then
      # A secure cluster: tetherd presents a ticket sealed with the cluster's server key.
      sed -i 's/^\([^ ]*\) /\1 secure=true /' "$home/conf/qorv-clusters.conf"
      "$SEALER" keyfile "$home/conf/ticketfile.key" > /dev/null
      "$SEALER" ticketfile --keyfile "$home/conf/ticketfile.key" --out "$home/conf/userticket" \
        --cluster sim.cluster --serverkey "$key" --userkey "$key" > /dev/null
      export QORV_TICKETFILE_LOCATION=$home/conf/userticket
    fi
    echo "/qorv" > "$home/conf/exports"
    echo "gw.bench" > "$home/hostname"
    echo "5151000000000001" > "$home/hostid"
    QORV_HOME=$home "$ROOT/build/tetherd" > "$dir/tetherd.console" 2>&1 ||
      { echo tetherd > "$dir/failed"; exit 1; }
    wait_for 20 eval 'grep -q "NFS server started" "$home/logs/tetherd.log" 2>/dev/null' ||
      { echo tetherd > "$dir/failed"; exit 1; }
    SERVER_PID=$(cat "$home/pid/tetherd.pid")
    MONITOR_PID=$(ps -o ppid= -p "$SERVER_PID" | tr -d ' ')
    echo "$SERVER_PID $MONITOR_PID" > "$dir/server.pid"
  fi
  touch "$dir/ready"
  # Serve until the driver asks us to stop or is gone.
  while [ ! -e "$dir/stop" ] && kill -0 "$driver" 2>/dev/null; do
    sleep 0.2
  done
}

if [ "${1:-}" = "--serve" ]; then
  serve "$2" "$3" "$4"
  exit 0
fi

# ---- the driver ----
[ "$(id -u)" -eq 0 ] || die "needs root (namespaces, reserved client ports)"
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-3}
WARMUP=${WARMUP:-1}
SHAPES=${SHAPES:-"1x1 1x8 8x1 8x8 16x1"}
GANESHA_OPS=${GANESHA_OPS:-null,fsinfo,getattr}
TETHERD_OPS=${TETHERD_OPS:-null,fsinfo,getattr}
NS_OPS=${NS_OPS-create+remove,mkdir+rmdir,rename}
SIZE=${SIZE:-131072}
MOUNT_ROUNDS=${MOUNT_ROUNDS:-$ROUNDS}
NS_ROUNDS=${NS_ROUNDS:-$ROUNDS}
export NS_COUNT=${NS_COUNT:-2000}
TETHERD_FORMS=${TETHERD_FORMS:-}
KINDS="ganesha tetherd"
for form in $TETHERD_FORMS; do
  case $form in lzf | lz4 | zlib | encrypted) ;; *) die "bad form \"$form\" in TETHERD_FORMS" ;; esac
  KINDS="$KINDS tetherd-$form"
done
[[ "$ROUNDS" =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive integer"
[[ "$DURATION" =~ ^[0-9]+(\.[0-9]+)?$ && "$WARMUP" =~ ^[0-9]+(\.[0-9]+)?$ ]] ||
  die "DURATION and WARMUP must be numbers of seconds"
[[ "$SIZE" =~ ^[1-9][0-9]*$ ]] || die "SIZE must be a positive integer"
[[ "$MOUNT_ROUNDS" =~ ^[0-9]+$ ]] || die "MOUNT_ROUNDS must be a number"
[[ "$NS_ROUNDS" =~ ^[0-9]+$ ]] || die "NS_ROUNDS must be a number"
[[ "$NS_COUNT" =~ ^[1-9][0-9]*$ && "$NS_COUNT" -le 10000 ]] || die "NS_COUNT must be 1 to 10000"
for shape in $SHAPES; do
  [[ "$shape" =~ ^[1-9][0-9]*x[1-9][0-9]*$ ]] || die "bad shape \"$shape\" (CONNECTIONSxDEPTH)"
done

. scripts/deps.sh
qorv_install_deps
qorv_install_bench_deps
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${JOBS:-6}" --target tetherd regport nfs_loadgen bench_nfsd_mount \
  bench_nfs_namespace qorv_sim_cluster qorv_nfs_handle qorv_sealer >/dev/null

SCRATCH=$(mktemp -d /tmp/nfs-compare-XXXXXX)
RESULTS=$SCRATCH/results.txt
MOUNT_RESULTS=$SCRATCH/mount-results.txt
NS_RESULTS=$SCRATCH/ns-results.txt
: > "$RESULTS"
: > "$MOUNT_RESULTS"
: > "$NS_RESULTS"
declare -A HOLDER
FAILED=
cleanup() {
  local kind pid left=""
  for kind in $KINDS; do
    [ -d "$SCRATCH/$kind" ] && touch "$SCRATCH/$kind/stop"
  done
  for kind in $KINDS; do
    pid=${HOLDER[$kind]:-}
    [ -n "$pid" ] || continue
    wait_for 30 eval "! kill -0 $pid 2>/dev/null" || stop_pid "$pid" 10
    wait "$pid" 2>/dev/null || true
  done
  # Every process the namespaces started must be gone.
  for f in "$SCRATCH"/*/rpcbind.pid "$SCRATCH"/*/server.pid "$SCRATCH"/*/sim.pid; do
    [ -e "$f" ] || continue
    for pid in $(cat "$f"); do
      if kill -0 "$pid" 2>/dev/null; then
        left="$left $pid"
        kill -KILL "$pid" 2>/dev/null || true
      fi
    done
  done
  [ -z "$left" ] || { log "nfs_compare: processes left behind and killed:$left"; FAILED=1; }
  if grep -q "$SCRATCH" /proc/mounts; then
    log "nfs_compare: mounts left behind under $SCRATCH"
    FAILED=1
  fi
  if [ -n "$FAILED" ] || [ -n "${KEEP:-}" ]; then
    log "nfs_compare: scratch directory kept: $SCRATCH"
  else
    rm -rf "$SCRATCH"
  fi
}
trap cleanup EXIT

for kind in $KINDS; do
  mkdir -p "$SCRATCH/$kind"
  unshare -n -m "$SELF" --serve "$kind" "$SCRATCH/$kind" $$ > "$SCRATCH/$kind/serve.out" 2>&1 &
  HOLDER[$kind]=$!
done
for kind in $KINDS; do
  wait_for 60 eval "[ -e '$SCRATCH/$kind/ready' ] || [ -e '$SCRATCH/$kind/failed' ]" || true
  if [ ! -e "$SCRATCH/$kind/ready" ]; then
    FAILED=1
    cat "$SCRATCH/$kind/serve.out" >&2 || true
    die "$kind did not start (see $SCRATCH/$kind)"
  fi
done
log "servers up: ganesha $(cat "$SCRATCH/ganesha/server.pid"), tetherd $(cat "$SCRATCH/tetherd/server.pid")"

# run_load KIND ROUND SHAPE: one load-generator run inside the server's namespace.
run_load() {
  local kind=$1 round=$2 shape=$3 conns=${3%x*} depth=${3#*x} rc=0 out
  local target ops
  if [ "$kind" = ganesha ]; then
    target=(--export "$SCRATCH/ganesha/export" --mount-port "$GANESHA_MOUNT_PORT")
    ops=$GANESHA_OPS${NS_OPS:+,$NS_OPS}
  else
    local file=handle
    case $TETHERD_OPS in *read* | *write*) file=file.handle ;; esac
    target=(--handle "$(cat "$SCRATCH/$kind/handle")" --file-handle "$(cat "$SCRATCH/$kind/$file")")
    ops=$TETHERD_OPS${NS_OPS:+,$NS_OPS}
  fi
  local q3before
  q3before=$(q3_ticks "$kind")
  out=$(nsenter -t "${HOLDER[$kind]}" -n "$LOADGEN" "${target[@]}" --nfs-port 2049 \
    --connections "$conns" --depth "$depth" --duration "$DURATION" --warmup "$WARMUP" \
    --size "$SIZE" --file-size "$FILE_SIZE" --ops "$ops" 2> "$SCRATCH/$kind/loadgen.err") || rc=$?
  # tetherd's queue 3 (its main thread): CPU share over the phase, warm-up included.
  if [ "$kind" != ganesha ] && [ -n "$out" ]; then
    local q3=$(( $(q3_ticks "$kind") - q3before ))
    out=$(printf '%s\n' "$out" | sed "s/\$/ q3cpu=$(awk -v t="$q3" -v s="$((DURATION + WARMUP))" \
      -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f%%", t * 100 / hz / s }')/")
  fi
  if [ "$rc" -ne 0 ]; then
    log "nfs_compare: $kind $shape round $round: exit $rc: $(tr '\n' ' ' < "$SCRATCH/$kind/loadgen.err")"
    FAILED=1
  fi
  # A tetherd of another form: its rows are the operation with the form's name.
  local server=$kind suffix=
  case $kind in tetherd-*) server=tetherd suffix=-${kind#tetherd-} ;; esac
  [ -n "$out" ] && printf '%s\n' "$out" |
    sed -e "s/\(^\| \)op=\([^ ]*\)/\1op=\2$suffix/" -e "s/^/server=$server round=$round shape=$shape /" |
    tee -a "$RESULTS" >&2
  return 0
}

# User and system clock ticks of a server's main thread (tetherd: queue 3); 0 for ganesha.
q3_ticks() {
  [ "$1" != ganesha ] || { echo 0; return; }
  local pid
  pid=$(cut -d' ' -f1 < "$SCRATCH/$1/server.pid")
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/task/$pid/stat"
}

# tetherd's resident set in kB.
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$(cut -d' ' -f1 < "$SCRATCH/tetherd/server.pid")/status"; }
# The warm-up: every pool and cache that GETATTR from 16 clients needs is filled here.
nsenter -t "${HOLDER[tetherd]}" -n "$LOADGEN" --handle "$(cat "$SCRATCH/tetherd/handle")" \
  --file-handle "$(cat "$SCRATCH/tetherd/handle")" --nfs-port 2049 --connections 16 --depth 1 --duration "$DURATION" --warmup "$WARMUP" \
  --ops getattr > /dev/null 2> "$SCRATCH/tetherd/warmup.err" ||
  { FAILED=1; die "tetherd warm-up failed: $(tr '\n' ' ' < "$SCRATCH/tetherd/warmup.err")"; }
RSS_WARM=$(rss_kb)

for round in $(seq "$ROUNDS"); do
  for shape in $SHAPES; do
    # Alternate which server goes first, so that drift in the machine's load spreads evenly.
    if [ $((round % 2)) -eq 1 ]; then order=$KINDS; else order=$(printf '%s\n' $KINDS | tac); fi
    for kind in $order; do run_load "$kind" "$round" "$shape"; done
  done
done

# run_mount KIND ROUND: the MOUNT benchmark inside the server's namespace; one line per
# benchmark (name and calls or pairs per second) into MOUNT_RESULTS.
run_mount() {
  local kind=$1 round=$2 rc=0 out port path
  if [ "$kind" = ganesha ]; then
    port=$GANESHA_MOUNT_PORT path=$SCRATCH/ganesha/export
  else
    port=2049 path=/qorv
  fi
  out=$(nsenter -t "${HOLDER[$kind]}" -n env QORV_MOUNT_PORT="$port" QORV_MOUNT_PATH="$path" \
    "$MOUNT_BENCH" --benchmark_format=csv --benchmark_min_time="$DURATION" \
    2> "$SCRATCH/$kind/mount-bench.err") || rc=$?
  if [ "$rc" -ne 0 ] || grep -q ',true,' <<< "$out"; then
    log "nfs_compare: MOUNT $kind round $round: exit $rc: $(tr '\n' ' ' < "$SCRATCH/$kind/mount-bench.err")"
    FAILED=1
  fi
  # CSV columns: name, iterations, real_time, cpu_time, time_unit, bytes_per_second,
  # items_per_second, ...
  awk -F, -v kind="$kind" -v round="$round" '
    $1 ~ /^"BM_/ { gsub(/"/, "", $1); printf "server=%s round=%s bench=%s per_s=%s\n", kind, round, $1, $7 }' \
    <<< "$out" | tee -a "$MOUNT_RESULTS" >&2
}

for round in $(seq "$MOUNT_ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then order="ganesha tetherd"; else order="tetherd ganesha"; fi
  for kind in $order; do run_mount "$kind" "$round"; done
done

# run_ns KIND ROUND: the listing benchmark inside the server's namespace; one line per
# benchmark (name and milliseconds per iteration) into NS_RESULTS.
run_ns() {
  local kind=$1 round=$2 rc=0 out url
  local opts="auto-traverse-mounts=0&dircache=0"
  if [ "$kind" = ganesha ]; then
    url="nfs://127.0.0.1$SCRATCH/ganesha/export/ls?nfsport=2049&mountport=$GANESHA_MOUNT_PORT&$opts"
  else
    url="nfs://127.0.0.1/qorv/sim.cluster/ls?nfsport=2049&mountport=2049&$opts"
  fi
  out=$(nsenter -t "${HOLDER[$kind]}" -n env QORV_NS_URL="$url" QORV_NS_COUNT="$NS_COUNT" \
    "$NS_BENCH" --benchmark_format=csv --benchmark_min_time="$DURATION" \
    2> "$SCRATCH/$kind/ns-bench.err") || rc=$?
  if [ "$rc" -ne 0 ] || grep -q ',true,' <<< "$out"; then
    log "nfs_compare: listing $kind round $round: exit $rc: $(tr '\n' ' ' < "$SCRATCH/$kind/ns-bench.err")"
    FAILED=1
  fi
  awk -F, -v kind="$kind" -v round="$round" '
    $1 ~ /^"BM_/ { gsub(/"/, "", $1); printf "server=%s round=%s bench=%s ms=%s\n", kind, round, $1, $3 }' \
    <<< "$out" | tee -a "$NS_RESULTS" >&2
}

for round in $(seq "$NS_ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then order="ganesha tetherd"; else order="tetherd ganesha"; fi
  for kind in $order; do run_ns "$kind" "$round"; done
done

# Medians over the rounds, per server, operation and shape; ratio where both were measured.
summary() {
  awk -v shapes="$SHAPES" '
    function field(name,   i, kv) {
      for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == name) return kv[2] }
      return ""
    }
    function median(list,   n, a, i, j, t) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      if (n == 0) return ""
      return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    {
      k = field("server") SUBSEP field("op") SUBSEP field("shape")
      if (!(field("op") in seenOp)) { seenOp[field("op")] = 1; ops[++nops] = field("op") }
      cps[k] = cps[k] " " field("calls_per_s"); mbs[k] = mbs[k] " " field("mb_per_s")
      p50[k] = p50[k] " " field("p50_us"); p99[k] = p99[k] " " field("p99_us")
      err[k] += field("errors")
      # calls/s of each round, for the ratio of that round alone
      round[k SUBSEP field("round")] = field("calls_per_s"); rounds[field("round")] = 1
    }
    # The operation without the form (ganesha did "write" beside "write-lz4").
    function base(o) { sub(/-.*/, "", o); return o }
    # The lowest and highest tetherd/ganesha ratio over the rounds that measured both.
    function spread(o, sh,   r, g, t, lo, hi, x) {
      lo = ""; hi = ""
      for (r in rounds) {
        g = "ganesha" SUBSEP base(o) SUBSEP sh SUBSEP r; t = "tetherd" SUBSEP o SUBSEP sh SUBSEP r
        if (!(g in round) || !(t in round) || round[g] + 0 <= 0) continue
        x = round[t] / round[g]
        if (lo == "" || x < lo) lo = x
        if (hi == "" || x > hi) hi = x
      }
      return lo == "" ? "" : sprintf(" (rounds %.2f-%.2f)", lo, hi)
    }
    # calls/s, MB/s, p50/p99 latency in microseconds and the errors of all rounds.
    function cell(s, o, sh,   k) {
      k = s SUBSEP o SUBSEP sh
      if (!(k in cps)) return sprintf("%-39s", "-")
      return sprintf("%9.0f %8.1f %7.0f/%-7.0f %4d", median(cps[k]), median(mbs[k]),
                     median(p50[k]), median(p99[k]), err[k])
    }
    END {
      n = split(shapes, sh, " ")
      head = sprintf("%9s %8s %15s %4s", "calls/s", "MB/s", "p50/p99 us", "err")
      printf "%-21s | %-39s | %-39s |\n", "", "ganesha", "tetherd"
      printf "%-15s %-5s | %s | %s | %s\n", "op", "shape", head, head, "tetherd/ganesha"
      for (i = 1; i <= nops; i++) for (j = 1; j <= n; j++) {
        g = "ganesha" SUBSEP base(ops[i]) SUBSEP sh[j]; t = "tetherd" SUBSEP ops[i] SUBSEP sh[j]
        ratio = (g in cps && t in cps && median(cps[g]) > 0) ? sprintf("%.2fx%s", median(cps[t]) / median(cps[g]), spread(ops[i], sh[j])) : "-"
        printf "%-15s %-5s | %s | %s | %s\n", ops[i], sh[j], cell("ganesha", base(ops[i]), sh[j]), cell("tetherd", ops[i], sh[j]), ratio
      }
    }' "$RESULTS"
}

RSS_END=$(rss_kb)

printf '\n== medians of %s rounds, %ss measured after %ss warm-up per phase, READ/WRITE %s bytes\n' \
  "$ROUNDS" "$DURATION" "$WARMUP" "$SIZE"
summary
awk -v w="$RSS_WARM" -v e="$RSS_END" 'BEGIN {
  printf "\ntetherd resident set: %d kB after the warm-up, %d kB after the rounds (%+.1f%%)\n", w, e, (e - w) * 100.0 / w }'


# MOUNT: medians over the rounds of MNT+UMNT pairs and EXPORT calls per second.
mount_summary() {
  awk '
    function field(name,   i, kv) {
      for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == name) return kv[2] }
      return ""
    }
    function median(list,   n, a, i, j, t) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      if (n == 0) return ""
      return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    {
      k = field("server") SUBSEP field("bench")
      if (!(field("bench") in seen)) { seen[field("bench")] = 1; names[++n] = field("bench") }
      v[k] = v[k] " " field("per_s")
    }
    END {
      printf "%-40s | %12s | %12s | %s\n", "MOUNT benchmark (per second)", "ganesha", "tetherd", "tetherd/ganesha"
      for (i = 1; i <= n; i++) {
        g = "ganesha" SUBSEP names[i]; t = "tetherd" SUBSEP names[i]
        gm = (g in v) ? median(v[g]) : ""; tm = (t in v) ? median(v[t]) : ""
        ratio = (gm != "" && tm != "" && gm > 0) ? sprintf("%.2fx", tm / gm) : "-"
        printf "%-40s | %12.0f | %12.0f | %s\n", names[i], gm, tm, ratio
      }
    }' "$MOUNT_RESULTS"
}
if [ "$MOUNT_ROUNDS" -gt 0 ]; then
  printf '\n== MOUNT: medians of %s rounds, at least %ss per benchmark\n' "$MOUNT_ROUNDS" "$DURATION"
  mount_summary
fi
# Listing: medians over the rounds of milliseconds per nfs-ls and per NS_COUNT stats.
ns_summary() {
  awk '
    function field(name,   i, kv) {
      for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == name) return kv[2] }
      return ""
    }
    function median(list,   n, a, i, j, t) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      if (n == 0) return ""
      return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    {
      k = field("server") SUBSEP field("bench")
      if (!(field("bench") in seen)) { seen[field("bench")] = 1; names[++n] = field("bench") }
      v[k] = v[k] " " field("ms")
    }
    END {
      printf "%-40s | %12s | %12s | %s\n", "listing benchmark (ms per iteration)", "ganesha", "tetherd", "tetherd/ganesha time"
      for (i = 1; i <= n; i++) {
        g = "ganesha" SUBSEP names[i]; t = "tetherd" SUBSEP names[i]
        gm = (g in v) ? median(v[g]) : ""; tm = (t in v) ? median(v[t]) : ""
        ratio = (gm != "" && tm != "" && gm > 0) ? sprintf("%.2fx", tm / gm) : "-"
        printf "%-40s | %12.1f | %12.1f | %s\n", names[i], gm, tm, ratio
      }
    }' "$NS_RESULTS"
}
if [ "$NS_ROUNDS" -gt 0 ]; then
  printf '\n== listing: medians of %s rounds, %s files, at least %ss per benchmark\n' \
    "$NS_ROUNDS" "$NS_COUNT" "$DURATION"
  ns_summary
fi
[ -z "$FAILED" ] || exit 1
