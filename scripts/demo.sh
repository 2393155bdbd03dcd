#!/bin/bash
# Demo: installs what the project needs, builds it (optimised, build/), then, inside a private
# network namespace with a private /run, starts rpcbind and tetherd with a scratch install
# directory and talks to it with real clients: rpcinfo lists and pings it (NULL), libnfs asks
# FSINFO and PATHCONF (tests/tools/nfs_probe), the server's log lines are shown, and SIGTERM
# stops it, after which the port mapper no longer lists it.
#
# Needs root (namespaces, the reserved ports of NFS clients). Usage: scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

if [ "${1:-}" != "--inside" ]; then
  . scripts/deps.sh
  qorv_install_deps
  JOBS=${JOBS:-$(nproc)}
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$JOBS" --target tetherd regport nfs_probe
  # A network namespace of its own (only lo) and a mount namespace for the private /run.
  exec unshare -n -m "$0" --inside
fi

step() { printf '\n== %s\n' "$*"; }

ip link set lo up
mount --make-rprivate /
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/rpcbind

HOME_DIR=$(mktemp -d /tmp/tetherd-demo-XXXXXX)
RPCBIND_PID=
cleanup() {
  [ -n "$RPCBIND_PID" ] && kill "$RPCBIND_PID" 2>/dev/null || true
  rm -rf "$HOME_DIR"
}
trap cleanup EXIT

step "install directory $HOME_DIR"
mkdir -p "$HOME_DIR"/{conf,server,logs,pid}
cp build/regport "$HOME_DIR/server/regport"
cat > "$HOME_DIR/conf/shareway.conf" <<'EOF'
loglevel debug
NumRpcThreads 2
compthreads 2
EOF
echo "demo.cluster 127.0.0.1:7222" > "$HOME_DIR/conf/qorv-clusters.conf"
(cd "$HOME_DIR" && find . -type f | sort)

step "rpcbind"
/usr/sbin/rpcbind -f -w &
RPCBIND_PID=$!
for _ in $(seq 200); do rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && break; sleep 0.05; done

step "tetherd (detaches; the monitor and the server keep running)"
QORV_HOME="$HOME_DIR" build/tetherd
for _ in $(seq 200); do
  grep -q "NFS server started" "$HOME_DIR/logs/tetherd.log" 2>/dev/null && break
  sleep 0.05
done
SERVER_PID=$(cat "$HOME_DIR/pid/tetherd.pid")
echo "server pid $SERVER_PID (pid/tetherd.pid), monitor pid $(ps -o ppid= -p "$SERVER_PID" | tr -d ' ')"

step "rpcinfo -p"
rpcinfo -p 127.0.0.1

step "NULL: rpcinfo -t 127.0.0.1 nfs 3"
rpcinfo -t 127.0.0.1 nfs 3

# The handle of cluster id 772, container 513, inode 16, uniquifier 7 (20 bytes, the handle
# layout); FSINFO and PATHCONF are answered for any well-formed handle.
HANDLE=0000000004030000010200001000000007000000
step "FSINFO and PATHCONF with libnfs (handle $HANDLE)"
build/tests/tools/nfs_probe 2049 "$HANDLE"

step "SIGTERM to the server"
kill -TERM "$SERVER_PID"
for _ in $(seq 200); do
  grep -q "nfsmon shutdown" "$HOME_DIR/logs/nfsmon.log" 2>/dev/null && break
  sleep 0.05
done

step "server log (logs/tetherd.log)"
cat "$HOME_DIR/logs/tetherd.log"
step "monitor log (logs/nfsmon.log)"
cat "$HOME_DIR/logs/nfsmon.log"

step "rpcinfo -p after the stop: NFS is no longer registered"
rpcinfo -p 127.0.0.1

step "not done yet"
echo "MOUNT and the cluster-backed NFS operations come later (MOUNT is not registered; GETATTR, LOOKUP, READ, WRITE and the rest answer PROC_UNAVAIL)."
