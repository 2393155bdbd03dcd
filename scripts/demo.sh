#!/bin/bash
# Demo: installs what the project needs, builds it (optimised, build/), then, inside a private
# network namespace with a private /run, starts rpcbind, the simulated cluster
# (tests/sim, qorv_sim_cluster: location database, file servers, tiering gateway) and tetherd
# with a scratch install directory that names the cluster's peers, and talks to it with real
# clients: rpcinfo lists and pings it (NULL), libnfs asks FSINFO and PATHCONF
# (tests/tools/nfs_probe). Then the steps of a user: mount, list, read a file, write, read back
# and compare, rename, remove, list again (libnfs's nfs-ls, nfs-cat and nfs-cp, and nfs_probe),
# each reported as passed or failed. SIGTERM stops the server, after which the port mapper no longer lists it.
#
# Exit status 0 only when every step passed. The set-up must succeed; a step that the server
# does not serve yet fails. On a failure the scratch directory (logs, the peers' record of every
# request they received) is kept and its path printed. Nothing is left running.
#
# Needs root (namespaces, the reserved ports of NFS clients). Usage: scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--inside" ]; then
  . scripts/deps.sh
  qorv_install_deps
  JOBS=${JOBS:-$(nproc)}
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$JOBS" --target tetherd regport nfs_probe qorv_sim_cluster
  # A network namespace of its own (only lo) and a mount namespace for the private /run.
  exec unshare -n -m "$0" --inside
fi

section() { printf '\n== %s\n' "$*"; }
die() {
  echo "demo: set-up failed: $*" >&2
  exit 1
}

ip link set lo up
mount --make-rprivate /
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/rpcbind

HOME_DIR=$(mktemp -d /tmp/tetherd-demo-XXXXXX)
SIM_DIR="$HOME_DIR/sim"
RPCBIND_PID=
SIM_PID=
MONITOR_PID=
SERVER_PID=
KEEP=1
cleanup() {
  # Only the pids started here, each once.
  for pid in $SERVER_PID $MONITOR_PID $SIM_PID $RPCBIND_PID; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $MONITOR_PID $SIM_PID $RPCBIND_PID; do
    wait "$pid" 2>/dev/null || true
  done
  if [ "$KEEP" = 1 ]; then
    echo "demo: scratch directory kept: $HOME_DIR (logs/, console.out, sim/record.txt)"
  else
    rm -rf "$HOME_DIR"
  fi
}
trap cleanup EXIT

section "install directory $HOME_DIR"
mkdir -p "$HOME_DIR"/{conf,server,logs,pid} "$SIM_DIR"
cp build/regport "$HOME_DIR/server/regport"
cat > "$HOME_DIR/conf/shareway.conf" <<'EOF'
loglevel debug
NumRpcThreads 2
compthreads 2
EOF
echo "gw.demo" > "$HOME_DIR/hostname"
echo "5151000000000001" > "$HOME_DIR/hostid"

section "rpcbind"
/usr/sbin/rpcbind -f -w &
RPCBIND_PID=$!
for _ in $(seq 200); do rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && break; sleep 0.05; done
rpcinfo -p 127.0.0.1 >/dev/null 2>&1 || die "rpcbind did not come up"

section "simulated cluster (tests/sim): location database, file servers, tiering gateway"
build/tests/sim/qorv_sim_cluster --dir "$SIM_DIR" --fixed-ports \
  --file "welcome.txt=served by the simulated cluster" 2>"$SIM_DIR/console.out" &
SIM_PID=$!
for _ in $(seq 200); do [ -s "$SIM_DIR/ready" ] && break; sleep 0.05; done
[ -s "$SIM_DIR/ready" ] || die "the simulated cluster did not start: $(cat "$SIM_DIR/console.out")"
cat "$SIM_DIR/peers"
CLUSTER=$(cut -d' ' -f1 "$SIM_DIR/clusters.conf")
cp "$SIM_DIR/clusters.conf" "$HOME_DIR/conf/qorv-clusters.conf"
echo "/qorv/$CLUSTER 127.0.0.1(rw)" > "$HOME_DIR/conf/exports"
(cd "$HOME_DIR" && find . -path ./sim -prune -o -type f -print | sort)
echo "conf/qorv-clusters.conf: $(cat "$HOME_DIR/conf/qorv-clusters.conf")"
echo "conf/exports:            $(cat "$HOME_DIR/conf/exports")"

section "tetherd -d (the monitor stays in the foreground here; the server is its child)"
QORV_HOME="$HOME_DIR" build/tetherd -d >"$HOME_DIR/console.out" 2>&1 &
MONITOR_PID=$!
for _ in $(seq 200); do
  grep -q "NFS server started" "$HOME_DIR/logs/tetherd.log" 2>/dev/null && break
  sleep 0.05
done
grep -q "NFS server started" "$HOME_DIR/logs/tetherd.log" 2>/dev/null ||
  die "tetherd did not start: $(cat "$HOME_DIR/console.out")"
SERVER_PID=$(cat "$HOME_DIR/pid/tetherd.pid")
echo "server pid $SERVER_PID (pid/tetherd.pid), monitor pid $MONITOR_PID"

section "rpcinfo -p"
rpcinfo -p 127.0.0.1
rpcinfo -p 127.0.0.1 | grep -q " 100003 *3 *tcp *2049 " || die "NFS is not registered"

section "NULL: rpcinfo -t 127.0.0.1 nfs 3"
rpcinfo -t 127.0.0.1 nfs 3 || die "NFS NULL was not answered"

# The handle of cluster id 772, container 513, inode 16, uniquifier 7 (20 bytes, the handle
# layout); FSINFO and PATHCONF are answered for any well-formed handle.
HANDLE=0000000004030000010200001000000007000000
section "FSINFO and PATHCONF with libnfs (handle $HANDLE)"
build/tests/tools/nfs_probe 2049 "$HANDLE" || die "FSINFO or PATHCONF failed"

# ---- The steps of a user ---------------------------------------------------------------------
URL="nfs://127.0.0.1/qorv/$CLUSTER"
WORK="$HOME_DIR/work"
mkdir -p "$WORK"
head -c 300000 /dev/urandom > "$WORK/sent"
PASSED=0
FAILED=0
RESULTS=()
# Every client command runs with a time limit, so a step that gets no answer fails and ends.
NFS_LS="timeout 60 nfs-ls"
NFS_CP="timeout 60 nfs-cp"
PROBE="timeout 60 build/tests/tools/nfs_probe"
step() {  # step NAME COMMAND...: runs the command, reports and counts
  local name=$1
  shift
  section "step: $name"
  if "$@"; then
    RESULTS+=("passed  $name")
    PASSED=$((PASSED + 1))
    echo "-- $name: passed"
  else
    RESULTS+=("failed  $name")
    FAILED=$((FAILED + 1))
    echo "-- $name: failed"
  fi
}
listed_without() {  # the listing has welcome.txt and none of the names given
  echo "\$ nfs-ls $URL/"
  $NFS_LS "$URL/" >"$WORK/listing" || return 1
  cat "$WORK/listing"
  grep -q "welcome.txt" "$WORK/listing" || return 1
  for n in "$@"; do
    if grep -q "$n" "$WORK/listing"; then return 1; fi
  done
}
run() {  # shows the command, then runs it
  echo "\$ $*"
  "$@"
}
read_welcome() {  # the file the simulated cluster was started with, byte for byte
  echo "\$ nfs-cat $URL/welcome.txt"
  timeout 60 nfs-cat "$URL/welcome.txt" >"$WORK/welcome" || return 1
  cat "$WORK/welcome"
  echo
  [ "$(cat "$WORK/welcome")" = "served by the simulated cluster" ]
}
read_back() {
  run $NFS_CP "$URL/demo.bin" "$WORK/received" && run cmp "$WORK/sent" "$WORK/received"
}

step "mount" run $PROBE mount "$URL"
step "list" listed_without demo.bin
step "read" read_welcome
step "write" run $NFS_CP "$WORK/sent" "$URL/demo.bin"
step "read back and compare" read_back
step "rename" run $PROBE mv "$URL/demo.bin" demo-renamed.bin
step "remove" run $PROBE rm "$URL/demo-renamed.bin"
step "list again" listed_without demo.bin demo-renamed.bin

# ---- Stop --------------------------------------------------------------------------------------
section "SIGTERM to the server"
kill -TERM "$SERVER_PID"
STATUS=0
wait "$MONITOR_PID" || STATUS=$?
MONITOR_PID=
echo "the monitor exited with $STATUS (0: the server exited with 0)"
[ "$STATUS" = 0 ] || die "tetherd did not stop with 0"

section "server log (logs/tetherd.log)"
cat "$HOME_DIR/logs/tetherd.log"
section "monitor log (logs/nfsmon.log)"
cat "$HOME_DIR/logs/nfsmon.log"

section "rpcinfo -p after the stop: NFS is no longer registered"
rpcinfo -p 127.0.0.1
if rpcinfo -p 127.0.0.1 | grep -q " 100003 "; then die "NFS is still registered"; fi

section "the peers' record (sim/record.txt): every request they received"
kill -TERM "$SIM_PID"
wait "$SIM_PID" || die "the simulated cluster did not stop with 0"
SIM_PID=
echo "$(wc -l < "$SIM_DIR/record.txt") requests"
cut -d' ' -f1-9 "$SIM_DIR/record.txt" | head -20

section "steps"
printf '%s\n' "${RESULTS[@]}"
echo "$PASSED passed, $FAILED failed"
if [ "$FAILED" = 0 ]; then
  KEEP=0
  exit 0
fi
exit 1
