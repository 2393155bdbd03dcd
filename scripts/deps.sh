# Sourced by the set-up scripts: the one list of Debian packages the project needs,
# installed only when missing so that a second run is quick.
QORV_PACKAGES="
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libprotobuf-dev protobuf-compiler
  libcrypto++-dev zlib1g-dev liblz4-dev libgoogle-perftools-dev libtirpc-dev
  liblzf-dev libssl-dev rpcsvc-proto
  rpcbind libnfs-dev libnfs-utils
  python3 python3-cryptography
  iproute2 util-linux procps
"

qorv_install_deps() {
  missing=""
  for p in $QORV_PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing="$missing $p"
    fi
  done
  [ -z "$missing" ] && return 0
  echo "installing:$missing"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
}
