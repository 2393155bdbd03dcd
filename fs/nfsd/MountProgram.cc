/*
 * Serves MOUNT calls from two intakes: TCP calls come in through RequestArrived, UDP datagrams
 * through a socket whose readable event is posted to queue 3 and drained by
 * CallHandleMountRequest. Both feed AllocOncContextAndCall; mount_program_3 then checks the call,
 * decodes its argument by table and picks the handler. A handler returns a result to encode, or
 * null when the reply is no longer the dispatcher's business, as with a successful MNT. The mount
 * list and the UDP buffer have no lock and depend on their users staying on queue 3.
 */
#include "fs/nfsd/MountProgram.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/common/clusterconf/cluster_conf_parser.h"
#include "fs/nfsd/Exports.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/PortMapper.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/ServerStart.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/xdr/xdr_helpers.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/server_services.h"

namespace qorv::fs {

mountlist mountList_ = nullptr;

namespace {

constexpr uint32_t kMountProcCount = 6;
constexpr uint16_t kFirstUnreservedPort = 1024;
constexpr size_t kUdpDataLen = 1024;
constexpr int kDatagramsPerRun = 64;  // then other work of queue 3 gets its turn
// The context's inline buffer holds the walk path and the candidate path while a MNT looks
// for its export, 1023 characters each and a terminator.
constexpr size_t kPathHalf = MountPathLen;
static_assert(2 * MountPathLen <= BLEN);
constexpr char kRootPath[] = "/qorv";

constexpr const char* kMountProcNames[kMountProcCount] = {
    "MOUNTPROC3_NULL",    "MOUNTPROC3_MNT",     "MOUNTPROC3_DUMP",
    "MOUNTPROC3_UMNT",    "MOUNTPROC3_UMNTALL", "MOUNTPROC3_EXPORT",
};

MountProgram* mountProg_ = nullptr;
uint8_t udpData_[kUdpDataLen];

// The one readable-socket event of the MOUNT socket that may be on its way to queue 3.
struct CpuSwithForUdpMountWA {
  int fd = -1;
  RpcServer* server = nullptr;  // whose event thread polls fd (none when tests call in directly)
  // Guards fd and gWA: the callback posts only when it turns this from false to true, so the
  // single work area is not queued twice.
  std::atomic<bool> pending{false};
  GlobalDispatchWA gWA;
};
CpuSwithForUdpMountWA udpWA;

// Stands for an empty reply body. Only its address matters, because a null result tells
// mount_program_3 to send nothing.
char nullResult;
int authUnixFlavour = AUTH_UNIX;
// Shared by an unlisted path, a path below the root that no cluster export covers and a refused
// port. The client sees the same MNT3ERR_ACCES for all three; the trace tells a refused port
// apart.
mountres3 PathNotFound_ = {MNT3ERR_ACCES, {}};
mountres3 PathTooLong_ = {MNT3ERR_NAMETOOLONG, {}};

const char* Transport(const OncRpcContext* c) { return c->IsUdp() ? "udp" : "tcp"; }

std::string DottedClient(const OncRpcContext* c) {
  const uint32_t ip = c->ClientIp();
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
           ip & 0xFF);
  return text;
}

void FreeMountBody(mountbody* m) {
  free(m->ml_hostname);
  free(m->ml_directory);
  free(m);
}

}  // namespace

// A successful MNT's entry; one that names the same host and directory is replaced.
void Shareway::AddMountEntry(const OncRpcContext* c, const char* dir) {
  const std::string host = DottedClient(c);
  // link points at the pointer that leads to the current entry, the list head or a previous
  // ml_next, so removing the first entry needs no case of its own. The first match is enough, as
  // each insertion here removes its twin first.
  for (mountbody** link = &mountList_; *link != nullptr; link = &(*link)->ml_next) {
    mountbody* m = *link;
    if (strcmp(m->ml_hostname, host.c_str()) == 0 && strcmp(m->ml_directory, dir) == 0) {
      *link = m->ml_next;
      FreeMountBody(m);
      break;
    }
  }
  auto* m = static_cast<mountbody*>(calloc(1, sizeof(mountbody)));
  m->ml_hostname = strdup(host.c_str());
  m->ml_directory = strdup(dir);
  m->ml_next = mountList_;
  mountList_ = m;
  NFSD_TRACE(Info, c->peer_, "Mounted %s: [%s]", dir, Transport(c));
}

namespace {

void* Umount(const char* path, const OncRpcContext* c) {
  const std::string host = DottedClient(c);
  for (mountbody** link = &mountList_; *link != nullptr; link = &(*link)->ml_next) {
    mountbody* m = *link;
    if (strcmp(m->ml_hostname, host.c_str()) == 0 && strcmp(m->ml_directory, path) == 0) {
      *link = m->ml_next;
      FreeMountBody(m);
      NFSD_TRACE(Info, c->peer_, "Directory unmounted %s: [%s]", path, Transport(c));
      break;
    }
  }
  return &nullResult;
}

void* UmountAll(const OncRpcContext* c) {
  int n = 0;
  while (mountbody* m = mountList_) {
    mountList_ = m->ml_next;
    FreeMountBody(m);
    ++n;
  }
  NFSD_TRACE(Info, c->peer_, "All directories unmounted [%s] (%d)", Transport(c), n);
  return &nullResult;
}

// The end of a MNT answered here: the context and the handle (with its export reference).
void MountReplySent(void* arg, int) {
  auto* h = static_cast<ContainerRootLookupHandle*>(arg);
  Shareway::FreeOncObject(h->oncCtx);
  ContainerRootLookupHandle::FreeObject(h);
}

struct MountRow {
  xdrproc_t decodeArgs;
  xdrproc_t encodeResult;
  bool creds;
};

// The rows follow the procedure numbers 0 to 5 in the order of kMountProcNames; a row out of place
// would decode one procedure's argument as another's.
const MountRow kMountRows[kMountProcCount] = {
    {reinterpret_cast<xdrproc_t>(XdrVoid), reinterpret_cast<xdrproc_t>(XdrVoid), false},
    {reinterpret_cast<xdrproc_t>(xdr_dirpath), reinterpret_cast<xdrproc_t>(xdr_mountres3), true},
    {reinterpret_cast<xdrproc_t>(XdrVoid), reinterpret_cast<xdrproc_t>(xdr_mountlist), false},
    {reinterpret_cast<xdrproc_t>(xdr_dirpath), reinterpret_cast<xdrproc_t>(XdrVoid), true},
    {reinterpret_cast<xdrproc_t>(XdrVoid), reinterpret_cast<xdrproc_t>(XdrVoid), true},
    {reinterpret_cast<xdrproc_t>(XdrVoid), reinterpret_cast<xdrproc_t>(xdr_exports), false},
};

// Widening each byte before the shift keeps a top byte of 0x80 or more out of the sign bit of int.
// The bytes 00 01 86 A5 give 0x000186A5, which is 100005, the MOUNT program number.
uint32_t BE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// ---- Registration -------------------------------------------------------------------------

MountProgram::MountProgram() : RpcProgram(kProgramId) {}

void MountProgram::RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t,
                                  uint32_t len, void* msg) {
  Shareway::AllocOncContextAndCall(binding, ctx, static_cast<uint8_t*>(msg), len, nullptr, -1);
}

bool RegisterMountProgram(RpcServer* server, uint16_t port, const char* exportsFile) {
  SetupExportTable(exportsFile);
  if (mountProg_ == nullptr) mountProg_ = new MountProgram();
  server->ExportProgram(mountProg_, GlobalDispatch::CpuQ_FS);
  for (uint32_t vers : {MOUNT_V3, MOUNT_V1}) {
    if (!pmap_set_internal(MOUNT_PROGRAM, vers, kProtoTcp, port)) {
      NFSD_TRACE(Err, 0, "Error (%s) while registering MOUNT_PROGRAM vers=%d with portmapper",
                 "regport failed", static_cast<int>(vers));
      return false;
    }
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    NFSD_TRACE(Err, 0, "socket: error %s", strerror(errno));
    return false;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
    NFSD_TRACE(Err, 0, "bind failed: %s to port=%d", strerror(errno), static_cast<int>(port));
    close(fd);
    return false;
  }
  udpWA.fd = fd;
  udpWA.server = server;
  // The descriptor and the callback are stored before polling is asked for, so the first readable
  // event finds both.
  server->otherListenFd_.store(fd);
  server->fdListenCallback_.store(UDPMessageCallback);
  server->ListenOnUdpSocket(fd);
  // From here the socket is in use, so a failed UDP registration is only remembered in ok: the
  // other version is still tried and the refresh timer still armed.
  bool ok = true;
  for (uint32_t vers : {MOUNT_V3, MOUNT_V1}) {
    if (!pmap_set_internal(MOUNT_PROGRAM, vers, kProtoUdp, port)) {
      NFSD_TRACE(Err, 0, "Error(%s) registering UDP MOUNT_PROGRAM vers=%d with portmapper",
                 "regport failed", static_cast<int>(vers));
      ok = false;
    }
  }
  if (refreshTimeInterval_ != 0) ArmExportsRefresh();
  return ok;
}

bool UnRegisterMountProgram() {
  // Both calls are made before the results are combined; joining them directly with && would skip
  // version 1 when version 3 fails.
  const bool v3 = pmap_unset_internal(MOUNT_PROGRAM, MOUNT_V3);
  const bool v1 = pmap_unset_internal(MOUNT_PROGRAM, MOUNT_V1);
  return v3 && v1;
}

void Shareway::SetSlashQorvClusterId() {
  ClusterConfParser parser(nullptr);
  const char* name = parser.GetDefaultClusterName();
  if (name == nullptr) {
    NFSD_TRACE(Err, 0, "Could not find the default cluster name for setting slash qorv clusterid");
    return;
  }
  SlashQorvClusterId_ = ExportIdOf(name);
  NFSD_TRACE(Info, 0, "Setting slash-qorv-clusterid clustername %s, id %u", name,
             SlashQorvClusterId_);
}

// ---- UDP intake --------------------------------------------------------------------------

int UDPMessageCallback(int fd) {
  // The socket stays readable until queue 3 has drained it: one event on its way is enough,
  // and the socket is held (before the post, which may run at once) until that event ends.
  if (!udpWA.pending.exchange(true, std::memory_order_acq_rel)) {
    if (udpWA.server != nullptr) udpWA.server->HoldUdpSocket(fd);
    udpWA.fd = fd;
    g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_FS, CallHandleMountRequest, &udpWA, 0,
                         GlobalDispatch::GetDispatchId(), &udpWA.gWA);
  }
  return 0;
}

void CallHandleMountRequest(void* arg, int err) {
  QORV_ASSERT(err == 0);
  auto* w = static_cast<CpuSwithForUdpMountWA*>(arg);
  // Read once: after `pending` is cleared the RPC thread may post the next run and set it.
  const int fd = w->fd;
  for (int i = 0; i < kDatagramsPerRun; ++i) {
    struct sockaddr_in from {};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(fd, udpData_, sizeof udpData_, MSG_DONTWAIT,
                               reinterpret_cast<struct sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        NFSD_TRACE(Err, 0, "recvfrom returned err(%s) %d", strerror(errno), static_cast<int>(n));
      }
      break;
    }
    if (n == 0) continue;
    // In an ONC call the program number is the fourth 32-bit word, after the transaction id,
    // message type and RPC version, hence bytes 12 to 15. A datagram under 16 bytes yields 0 and
    // is dropped like one for a wrong program, without a reply.
    const uint32_t prog = n >= 16 ? BE32(udpData_ + 12) : 0;
    if (prog != MOUNT_PROGRAM) {
      NFSD_TRACE(Err, 0, "NFS: Only mount is supported on Udp. ProgId=%d is not supported",
                 static_cast<int>(prog));
      continue;
    }
    Shareway::AllocOncContextAndCall(nullptr, nullptr, udpData_, static_cast<uint32_t>(n), &from,
                                     fd);
  }
  // A datagram that came in meanwhile keeps the socket readable, so the RPC thread posts again.
  w->pending.store(false, std::memory_order_release);
  // Resumed only after pending is cleared: polling that restarted earlier could report the socket
  // while the callback still declines to post.
  if (w->server != nullptr) w->server->ResumeUdpSocket(fd);
}

// ---- Dispatch ----------------------------------------------------------------------------

void mount_program_3(OncRpcContext* c) {
  const struct rpc_msg& m = c->reqMsg;
  const unsigned long vers = m.rm_call.cb_vers;
  const unsigned long proc = m.rm_call.cb_proc;
  if (vers != MOUNT_V1 && vers != MOUNT_V3) {
    NFSD_TRACE(Warn, c->peer_, "Mount: unsupported Mount Version:%lu, proc=%lu", vers, proc);
    OncRpc::ReportRpcError(c, OncProgUnavail);
    return;
  }
  if (proc >= kMountProcCount) {
    OncRpc::ReportRpcError(c, OncProcUnavail);
    return;
  }
  NFSD_TRACE(Debug, c->peer_, "Mount Proc=%s", kMountProcNames[proc]);
  if (proc != MOUNTPROC3_NULL && proc != MOUNTPROC3_MNT &&
      c->clientPort >= kFirstUnreservedPort) {
    // Only privileged clients may see and change the mount list (MNT asks its export).
    NFSD_TRACE(Warn, c->peer_, "Mount: %s from unreserved port %d refused", kMountProcNames[proc],
               static_cast<int>(c->clientPort));
    OncRpc::ReportAuthError(c, AUTH_TOOWEAK);
    return;
  }
  const MountRow& row = kMountRows[proc];
  c->xdr_encode_result = row.encodeResult;
  dirpath path = nullptr;
  if (!row.decodeArgs(&c->xdrs, &path)) {
    printf("error decoding arguments for: prog=%ld, proc=%ld\n",
           static_cast<long>(m.rm_call.cb_prog), static_cast<long>(proc));
    fflush(stdout);
    // A decode can fail after it has allocated, so the path is released on this way out too.
    xdr_free(row.decodeArgs, reinterpret_cast<char*>(&path));
    OncRpc::ReportRpcError(c, OncGarbageArgs);
    return;
  }
  if (row.creds) OncRpc::ParseCredentials(c);
  void* result = nullptr;
  switch (proc) {
    case MOUNTPROC3_NULL:
      result = &nullResult;
      break;
    case MOUNTPROC3_MNT:
      result = Shareway::Mount(path, c);
      break;
    case MOUNTPROC3_DUMP:
      result = &mountList_;
      break;
    case MOUNTPROC3_UMNT:
      result = Umount(path, c);
      break;
    case MOUNTPROC3_UMNTALL:
      result = UmountAll(c);
      break;
    case MOUNTPROC3_EXPORT:
      result = &exportsList_;
      break;
  }
  // Null means that Mount has taken over the context: it sent the reply, gave the call up or
  // passed it to MountClusterPath. c must not be used here then.
  if (result != nullptr) {
    TempHandle* h = TempHandle::AllocObject(TempProcId);
    h->oncCtx = c;
    OncRpc::ReplyOnc(h, result);
  }
  // The decoded path ends here, even when the MNT is still being resolved; what the resolution
  // needs was copied by Mount into the context's inline buffer.
  xdr_free(row.decodeArgs, reinterpret_cast<char*>(&path));
}

// ---- MNT ---------------------------------------------------------------------------------

bool Shareway::PopulateMountResponse(const FidMsg& fid, uint32_t exportId, mountres3* result,
                                     OncRpcContext* c, uint8_t flags) {
  // The result points at the handle inside the context and at authUnixFlavour, so both must stay
  // in place until PrepareRPCMessage has encoded it. On false the caller gives the call up.
  MakeFileHandle(fid, exportId, &c->nfsHandle, flags);
  result->fhs_status = MNT3_OK;
  result->mountinfo.fhandle.fhandle3_len = NFSFileHandle::Size;
  result->mountinfo.fhandle.fhandle3_val = reinterpret_cast<char*>(&c->nfsHandle);
  result->mountinfo.auth_flavors.auth_flavors_len = 1;
  result->mountinfo.auth_flavors.auth_flavors_val = &authUnixFlavour;
  return OncRpc::PrepareRPCMessage(c, result, 0, nullptr, 0, false);
}

// Finds the longest exported prefix of the path by cutting one component at a time: "/qorv/c1/a"
// is looked up as it stands, then as "/qorv/c1", "/qorv" and "/". Returns a static error result
// for the dispatcher to send, or null once the reply is out of the dispatcher's hands.
void* Shareway::Mount(const char* path, OncRpcContext* c) {
  char* walk = reinterpret_cast<char*>(c->bufInline);
  char* candidate = walk + kPathHalf;
  const std::string squeezed = CopyAndSqueeze(path);
  if (squeezed.size() >= kPathHalf) {
    NFSD_TRACE(Info, c->peer_, "Mount: path too long: %d characters",
               static_cast<int>(squeezed.size()));
    return &PathTooLong_;
  }
  memcpy(candidate, squeezed.c_str(), squeezed.size() + 1);
  memcpy(walk, squeezed.c_str(), squeezed.size() + 1);
  const bool rootRequest = strcasecmp(candidate, kRootPath) == 0;
  const uint32_t client = c->ClientIp();

  bool cut = false;
  Export* e = nullptr;
  for (;;) {
    NFSD_TRACE(Debug, c->peer_, "Mount: Looking for %s in exports", candidate);
    e = GetExport(candidate, client);
    if (e != nullptr) break;
    char* slash = strrchr(candidate, '/');
    if (slash == nullptr || strcmp(candidate, "/") == 0) {
      NFSD_TRACE(Info, c->peer_, "Path not in exports: %s", path);
      return &PathNotFound_;
    }
    // The slash is the leading one, so it is kept: "/a" becomes "/" and gets one more lookup, not
    // an empty string.
    if (slash == candidate) {
      candidate[1] = '\0';
    } else {
      *slash = '\0';
    }
    cut = true;
  }
  if (cut && strcasecmp(candidate, kRootPath) == 0) {
    // Below the root only the clusters' own exports can be mounted.
    NFSD_TRACE(Info, c->peer_, "Path not in exports: %s", path);
    return &PathNotFound_;
  }
  if (c->clientPort >= kFirstUnreservedPort &&
      (e->RuleFor(client)->flags & ExportInsecure) == 0) {
    NFSD_TRACE(Warn, c->peer_, "Mount: %s from unreserved port %d refused", path,
               static_cast<int>(c->clientPort));
    return &PathNotFound_;
  }

  if (rootRequest && !cut && e->isRoot_) {
    AddMountEntry(c, candidate);
    ContainerRootLookupHandle* h = ContainerRootLookupHandle::AllocObject(ContainerRootLookupReqProcId);
    h->oncCtx = c;
    h->export_ = e;
    // The handle keeps this reference until it is freed, so the export stays valid while the reply
    // is on its way.
    e->Hold();
    if (!PopulateMountResponse(shareway_->SlashQorvRootFid_, shareway_->SlashQorvClusterId_,
                               &h->result, c,
                               F_QorvClusterRoot)) {
      ContainerRootLookupHandle::FreeObject(h);
      OncRpc::GiveUp(c);
      return nullptr;
    }
    OncRpc::SendONCResponse(c, &h->rpcWA, MountReplySent, h);
    return nullptr;
  }

  // A path inside a cluster: the walk path is the export's own path inside the cluster
  // followed by what the client named below the export.
  const size_t matched = strlen(candidate);
  memcpy(candidate, squeezed.c_str(), squeezed.size() + 1);
  if (cut || e->pathToWalk_ != nullptr) {
    const std::string w =
        std::string(e->pathToWalk_ != nullptr ? e->pathToWalk_ : "") + (squeezed.c_str() + matched);
    if (w.size() >= kPathHalf) {
      NFSD_TRACE(Info, c->peer_, "Mount: walk path too long: %d characters",
                 static_cast<int>(w.size()));
      return &PathTooLong_;
    }
    memcpy(walk, w.c_str(), w.size() + 1);
  }
  // The last argument is true exactly when the walk path was rebuilt above. When it is false the
  // request named the export itself, and walk still holds the full mount path.
  MountClusterPath(c, e, cut || e->pathToWalk_ != nullptr);
  return nullptr;
}

}  // namespace qorv::fs
