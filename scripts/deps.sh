# Sourced by the set-up scripts: the one list of Debian packages the project needs,
# installed only when missing so that a second run is quick.
QORV_PACKAGES="
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libprotobuf-dev protobuf-compiler
  libcrypto++-dev zlib1g-dev liblz4-dev libgoogle-perftools-dev libtirpc-dev
  liblzf-dev libssl-dev rpcsvc-proto
  rpcbind libnfs-dev libnfs-utils nfs-common
  python3 python3-cryptography
  iproute2 util-linux procps
"

# Only the NFS comparison benchmark (bench/nfs_compare.sh) needs these; CI never installs them.
QORV_BENCH_PACKAGES="
  nfs-ganesha nfs-ganesha-vfs
"

# qorv_install_list PACKAGE...: installs those of the named packages that are missing. While it
# runs, a policy-rc.d of its own (unless the machine has one) keeps the packages' maintainer
# scripts from starting system-wide daemons (rpcbind, ganesha, statd) outside any namespace.
qorv_install_list() {
  local missing="" p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing="$missing $p"
    fi
  done
  [ -z "$missing" ] && return 0
  echo "installing:$missing"
  local SUDO="" policy=/usr/sbin/policy-rc.d ours=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    ours=1
  fi
  local rc=0
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing ||
    rc=$?
  [ -n "$ours" ] && $SUDO rm -f "$policy"
  return $rc
}

qorv_install_deps() { qorv_install_list $QORV_PACKAGES; }
qorv_install_bench_deps() { qorv_install_list $QORV_BENCH_PACKAGES; }
