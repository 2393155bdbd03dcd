#include "bench/loadgen/loadgen.h"

// clang-format off
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
// clang-format on
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace qorv::fs::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSetupTimeoutMs = 10000;
// How long a phase waits, after its window, for the calls still in flight.
constexpr auto kDrainTime = std::chrono::seconds(10);
constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kMountProgram = 100005;
constexpr uint32_t kReaddirplusDircount = 8192;
constexpr uint32_t kReaddirplusMaxcount = 32768;

std::string RpcError(rpc_context* rpc, int status, void* data) {
  if (status == RPC_STATUS_ERROR && data != nullptr) return static_cast<const char*>(data);
  if (status == RPC_STATUS_CANCEL) return "cancelled";
  if (status == RPC_STATUS_TIMEOUT) return "timed out";
  const char* e = rpc_get_error(rpc);
  return e != nullptr ? e : "error";
}

nfs_fh3 Fh(std::vector<uint8_t>& bytes) {
  nfs_fh3 fh;
  fh.data.data_len = static_cast<u_int>(bytes.size());
  fh.data.data_val = reinterpret_cast<char*>(bytes.data());
  return fh;
}

std::vector<uint8_t> Copy(const nfs_fh3& fh) {
  const auto* p = reinterpret_cast<const uint8_t*>(fh.data.data_val);
  return std::vector<uint8_t>(p, p + fh.data.data_len);
}

// ---- set-up: one call at a time on one context ----

// The outcome of one set-up call; onReply sees the decoded reply while it is alive.
struct SyncCall {
  bool done = false;
  int status = RPC_STATUS_SUCCESS;
  std::string error;
  std::function<void(void*)> onReply;
};

void SyncDone(rpc_context* rpc, int status, void* data, void* priv) {
  auto* s = static_cast<SyncCall*>(priv);
  s->done = true;
  s->status = status;
  if (status != RPC_STATUS_SUCCESS) {
    s->error = RpcError(rpc, status, data);
  } else if (s->onReply) {
    s->onReply(data);
  }
}

// Services the context until the call is done; false with *error on failure or time-out.
bool Await(rpc_context* rpc, SyncCall* s, const char* what, std::string* error) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kSetupTimeoutMs);
  while (!s->done) {
    if (Clock::now() >= deadline) {
      *error = std::string(what) + ": no answer in time";
      return false;
    }
    pollfd pfd{rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
    if (poll(&pfd, 1, 100) < 0 || rpc_service(rpc, pfd.revents) < 0) {
      *error = std::string(what) + ": " + rpc_get_error(rpc);
      return false;
    }
  }
  if (s->status != RPC_STATUS_SUCCESS) {
    *error = std::string(what) + ": " + s->error;
    return false;
  }
  return true;
}

// A context connected to program/version 3 at host:port (port 0: through the port mapper).
rpc_context* Connect(const std::string& host, int port, uint32_t program, std::string* error) {
  rpc_context* rpc = rpc_init_context();
  if (rpc == nullptr) {
    *error = "no libnfs context";
    return nullptr;
  }
  SyncCall s;
  const int rc =
      port == 0 ? rpc_connect_program_async(rpc, host.c_str(), program, 3, SyncDone, &s)
                : rpc_connect_port_async(rpc, host.c_str(), port, program, 3, SyncDone, &s);
  const std::string what = "connect to " + host + (port ? ":" + std::to_string(port) : "") +
                           " program " + std::to_string(program);
  if (rc != 0) {
    *error = what + ": " + rpc_get_error(rpc);
  } else if (Await(rpc, &s, what.c_str(), error)) {
    // Calls are small and many are in flight: never hold one back for coalescing.
    const int one = 1;
    setsockopt(rpc_get_fd(rpc), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return rpc;
  }
  rpc_destroy_context(rpc);
  return nullptr;
}

bool MountRoot(const LoadOptions& o, std::vector<uint8_t>* root, std::string* error) {
  rpc_context* rpc = Connect(o.host, o.mountPort, kMountProgram, error);
  if (rpc == nullptr) return false;
  SyncCall s;
  int mountStatus = -1;
  s.onReply = [&](void* data) {
    auto* res = static_cast<mountres3*>(data);
    mountStatus = res->fhs_status;
    if (mountStatus == MNT3_OK) {
      const fhandle3& fh = res->mountres3_u.mountinfo.fhandle;
      const auto* p = reinterpret_cast<const uint8_t*>(fh.fhandle3_val);
      root->assign(p, p + fh.fhandle3_len);
    }
  };
  std::string path = o.exportPath;
  bool ok = rpc_mount3_mnt_async(rpc, SyncDone, path.data(), &s) == 0;
  if (!ok) *error = std::string("MNT: ") + rpc_get_error(rpc);
  ok = ok && Await(rpc, &s, "MNT", error);
  if (ok && mountStatus != MNT3_OK) {
    *error = "MNT " + o.exportPath + ": status " + std::to_string(mountStatus);
    ok = false;
  }
  rpc_destroy_context(rpc);
  return ok;
}

// NFS status of a set-up call, or -1 when the call itself failed.
template <class Issue>
int NfsCall(rpc_context* rpc, const char* what, std::function<void(void*)> onOk, Issue issue,
            std::string* error) {
  SyncCall s;
  int status = -1;
  s.onReply = [&](void* data) {
    // Every NFS version 3 result begins with its nfsstat3.
    status = *static_cast<const int*>(data);
    if (status == NFS3_OK && onOk) onOk(data);
  };
  if (issue(&s) != 0) {
    *error = std::string(what) + ": " + rpc_get_error(rpc);
    return -1;
  }
  if (!Await(rpc, &s, what, error)) return -1;
  if (status != NFS3_OK) *error = std::string(what) + ": status " + std::to_string(status);
  return status;
}

// An UNCHECKED CREATE of name in dir, mode 0644.
CREATE3args CreateArgs(const nfs_fh3& dir, char* name) {
  CREATE3args a{};
  a.where.dir = dir;
  a.where.name = name;
  a.how.mode = UNCHECKED;
  a.how.createhow3_u.obj_attributes.mode.set_it = 1;
  a.how.createhow3_u.obj_attributes.mode.set_mode3_u.mode = 0644;
  return a;
}

// The test file's handle: looked up in the root, created when missing, and filled to the
// file size when a phase reads it.
bool PrepareFile(rpc_context* rpc, const LoadOptions& o, std::vector<uint8_t>& root,
                 std::vector<uint8_t>* file, std::string* error) {
  std::string name = o.fileName;
  LOOKUP3args la{};
  la.what.dir = Fh(root);
  la.what.name = name.data();
  const auto lookup = [&](SyncCall* s) { return rpc_nfs3_lookup_async(rpc, SyncDone, &la, s); };
  const auto takeObject = [&](void* d) {
    *file = Copy(static_cast<LOOKUP3res*>(d)->LOOKUP3res_u.resok.object);
  };
  int st = NfsCall(rpc, "LOOKUP", takeObject, lookup, error);
  if (st == NFS3ERR_NOENT) {
    error->clear();
    CREATE3args ca = CreateArgs(la.what.dir, la.what.name);
    const auto create = [&](SyncCall* s) { return rpc_nfs3_create_async(rpc, SyncDone, &ca, s); };
    if (NfsCall(rpc, "CREATE", nullptr, create, error) != NFS3_OK) return false;
    st = NfsCall(rpc, "LOOKUP", takeObject, lookup, error);
  }
  if (st != NFS3_OK) return false;

  bool reads = false;
  for (const Phase& p : o.phases) {
    for (const MixTerm& t : p.mix) reads = reads || t.op == Op::kRead;
  }
  if (!reads) return true;
  uint64_t size = 0;
  GETATTR3args ga{Fh(*file)};
  const auto getattr = [&](SyncCall* s) { return rpc_nfs3_getattr_async(rpc, SyncDone, &ga, s); };
  const auto takeSize = [&](void* d) {
    size = static_cast<GETATTR3res*>(d)->GETATTR3res_u.resok.obj_attributes.size;
  };
  if (NfsCall(rpc, "GETATTR", takeSize, getattr, error) != NFS3_OK) return false;
  std::vector<char> chunk(o.ioSize, 'q');
  for (uint64_t off = size - size % o.ioSize; off < o.fileSize; off += o.ioSize) {
    WRITE3args wa{};
    wa.file = Fh(*file);
    wa.offset = off;
    wa.count = static_cast<count3>(std::min<uint64_t>(o.ioSize, o.fileSize - off));
    wa.stable = FILE_SYNC;
    wa.data.data_len = wa.count;
    wa.data.data_val = chunk.data();
    const auto write = [&](SyncCall* s) { return rpc_nfs3_write_async(rpc, SyncDone, &wa, s); };
    if (NfsCall(rpc, "WRITE (filling the file)", nullptr, write, error) != NFS3_OK) return false;
  }
  return true;
}

// ---- the timed phases ----

// What every thread of a phase reads and nobody writes while it runs.
struct Plan {
  std::vector<Op> sequence;  // the phase's mix unrolled, e.g. READ READ READ WRITE
  nfs_fh3 root{};
  nfs_fh3 file{};
  char* fileName = nullptr;
  uint32_t ioSize = 0;
  uint64_t blocks = 1;  // READ and WRITE offsets cycle over blocks * ioSize bytes
  uint64_t stride = 1;  // blocks between one READ or WRITE of a connection and its next
  bool userPerPass = false;
  stable_how stable = UNSTABLE;
  char* writeData = nullptr;
  Clock::time_point measureStart, end;
};

struct Worker;
struct Conn;

// One call in flight; its slot is reused for the next call on the same connection. It walks
// the plan's sequence on its own, so that a namespace pair (CREATE then REMOVE of its name)
// stays in order on it.
struct Slot {
  Conn* conn = nullptr;
  Op op = Op::kNull;
  bool busy = false;  // queued and not yet answered
  Clock::time_point start;
  uint64_t next = 0;          // position in the plan's sequence
  std::string name, other;    // its names in the root directory
  bool renamed = false;       // RENAME: the file is under `other`
};

// A name made by the call that must be followed by the call that takes it away.
bool OpensPair(Op op) { return op == Op::kCreate || op == Op::kMkdir; }

struct Conn {
  int index = 0;
  rpc_context* rpc = nullptr;
  Worker* worker = nullptr;
  std::vector<Slot> slots;
  uint64_t offset = 0;  // READ and WRITE block counter
  int inflight = 0;
  bool dead = false;
};

// One thread's poll loop over its connections, with figures of its own.
struct Worker {
  const Plan* plan = nullptr;
  std::vector<Conn*> conns;
  PhaseFigures figures;
  int inflight = 0;
  std::string firstError;

  void Fail(Conn* c, const std::string& what) {
    if (firstError.empty()) firstError = "connection " + std::to_string(c->index) + ": " + what;
  }
  void Issue(Slot* s);
  // Stops using a broken connection; its calls in flight will never be answered and count as
  // errors.
  void Abandon(Conn* c, const std::string& why);
  void Run();
};

void CallDone(rpc_context* rpc, int status, void* data, void* priv);

// The next user of --user-per-pass, never one twice in a run.
std::atomic<uint32_t> nextPassUser{0};

// The connection's calls from now on are made by a user nobody has been yet.
void NewUser(Conn* c) {
  const uint32_t uid = nextPassUser++;
  rpc_set_auth(c->rpc, libnfs_authunix_create("nfs_loadgen", uid, uid, 0, nullptr));
}

// The byte offset of the connection's next READ or WRITE; a new pass starts with a new user
// when the plan asks for one.
uint64_t NextOffset(Conn* c, const Plan& p) {
  const uint64_t n = c->offset++;
  if (p.userPerPass && n % p.blocks == 0) NewUser(c);
  return PassBlock(n, p.blocks, p.stride) * p.ioSize;
}

void Worker::Issue(Slot* s) {
  Conn* c = s->conn;
  const Plan& p = *plan;
  s->op = p.sequence[s->next++ % p.sequence.size()];
  s->start = Clock::now();
  int rc = 0;
  switch (s->op) {
    case Op::kNull:
      rc = rpc_nfs3_null_async(c->rpc, CallDone, s);
      break;
    case Op::kFsinfo: {
      FSINFO3args a{p.root};
      rc = rpc_nfs3_fsinfo_async(c->rpc, CallDone, &a, s);
      break;
    }
    case Op::kGetattr: {
      GETATTR3args a{p.file};
      rc = rpc_nfs3_getattr_async(c->rpc, CallDone, &a, s);
      break;
    }
    case Op::kLookup: {
      LOOKUP3args a{};
      a.what.dir = p.root;
      a.what.name = p.fileName;
      rc = rpc_nfs3_lookup_async(c->rpc, CallDone, &a, s);
      break;
    }
    case Op::kRead: {
      READ3args a{};
      a.file = p.file;
      a.offset = NextOffset(c, p);
      a.count = p.ioSize;
      rc = rpc_nfs3_read_async(c->rpc, CallDone, &a, s);
      break;
    }
    case Op::kWrite: {
      WRITE3args a{};
      a.file = p.file;
      a.offset = NextOffset(c, p);
      a.count = p.ioSize;
      a.stable = p.stable;
      a.data.data_len = p.ioSize;
      a.data.data_val = p.writeData;
      rc = rpc_nfs3_write_async(c->rpc, CallDone, &a, s);
      break;
    }
    case Op::kReaddirplus: {
      READDIRPLUS3args a{};
      a.dir = p.root;
      a.dircount = kReaddirplusDircount;
      a.maxcount = kReaddirplusMaxcount;
      rc = rpc_nfs3_readdirplus_async(c->rpc, CallDone, &a, s);
      break;
    }
    case Op::kCreate: {
      CREATE3args a = CreateArgs(p.root, s->name.data());
      rc = rpc_nfs3_create_async(c->rpc, CallDone, &a, s);
      break;
    }
    case Op::kRemove:
    case Op::kRmdir: {
      const diropargs3 where{p.root, s->name.data()};
      REMOVE3args remove{where};
      RMDIR3args rmdir{where};
      rc = s->op == Op::kRemove ? rpc_nfs3_remove_async(c->rpc, CallDone, &remove, s)
                                : rpc_nfs3_rmdir_async(c->rpc, CallDone, &rmdir, s);
      break;
    }
    case Op::kMkdir: {
      MKDIR3args a{};
      a.where = {p.root, s->name.data()};
      a.attributes.mode.set_it = 1;
      a.attributes.mode.set_mode3_u.mode = 0755;
      rc = rpc_nfs3_mkdir_async(c->rpc, CallDone, &a, s);
      break;
    }
    case Op::kRename: {
      RENAME3args a{};
      a.from = {p.root, (s->renamed ? s->other : s->name).data()};
      a.to = {p.root, (s->renamed ? s->name : s->other).data()};
      s->renamed = !s->renamed;
      rc = rpc_nfs3_rename_async(c->rpc, CallDone, &a, s);
      break;
    }
  }
  if (rc != 0) {
    ++figures.ops[static_cast<int>(s->op)].errors;
    Abandon(c, std::string(OpName(s->op)) + " not queued: " + rpc_get_error(c->rpc));
    return;
  }
  s->busy = true;
  ++c->inflight;
  ++inflight;
}

void Worker::Abandon(Conn* c, const std::string& why) {
  Fail(c, why);
  c->dead = true;
  for (Slot& s : c->slots) {
    if (!s.busy) continue;
    s.busy = false;
    ++figures.ops[static_cast<int>(s.op)].errors;
  }
  inflight -= c->inflight;
  c->inflight = 0;
}

// The NFS status of a reply and the data bytes it moved.
int ReplyStatus(Op op, void* data, uint64_t* bytes) {
  *bytes = 0;
  if (op == Op::kNull) return NFS3_OK;
  const int status = *static_cast<const int*>(data);  // every result begins with its nfsstat3
  if (status != NFS3_OK) return status;
  if (op == Op::kRead) *bytes = static_cast<READ3res*>(data)->READ3res_u.resok.count;
  if (op == Op::kWrite) *bytes = static_cast<WRITE3res*>(data)->WRITE3res_u.resok.count;
  return status;
}

void CallDone(rpc_context* rpc, int status, void* data, void* priv) {
  auto* s = static_cast<Slot*>(priv);
  Conn* c = s->conn;
  Worker* w = c->worker;
  // Torn down after its phase, or already abandoned and counted.
  if (w == nullptr || !s->busy) return;
  s->busy = false;
  --c->inflight;
  --w->inflight;
  const Clock::time_point now = Clock::now();
  OpFigures& f = w->figures.ops[static_cast<int>(s->op)];
  uint64_t bytes = 0;
  if (status != RPC_STATUS_SUCCESS) {
    ++f.errors;
    w->Fail(c, std::string(OpName(s->op)) + ": " + RpcError(rpc, status, data));
  } else if (const int nfs = ReplyStatus(s->op, data, &bytes); nfs != NFS3_OK) {
    ++f.errors;
    w->Fail(c, std::string(OpName(s->op)) + ": status " + std::to_string(nfs));
  } else if (now >= w->plan->measureStart && now < w->plan->end) {
    ++f.calls;
    f.bytes += bytes;
    f.latency.Record(
        static_cast<uint64_t>(std::chrono::nanoseconds(now - s->start).count()));
  }
  if ((now < w->plan->end || OpensPair(s->op)) && !c->dead) w->Issue(s);
}

void Worker::Run() {
  for (Conn* c : conns) {
    if (c->dead) continue;
    c->worker = this;
    for (Slot& s : c->slots) {
      if (!c->dead) Issue(&s);
    }
  }
  std::vector<pollfd> pfds;
  std::vector<Conn*> polled;
  const Clock::time_point drainEnd = plan->end + kDrainTime;
  while (true) {
    const Clock::time_point now = Clock::now();
    if (now >= plan->end && inflight == 0) break;
    if (now >= drainEnd) {
      for (Conn* c : conns) {
        if (c->inflight > 0 && !c->dead) {
          Abandon(c, std::to_string(c->inflight) + " calls unanswered");
        }
      }
      break;
    }
    pfds.clear();
    polled.clear();
    for (Conn* c : conns) {
      if (c->dead) continue;
      pfds.push_back({rpc_get_fd(c->rpc), static_cast<short>(rpc_which_events(c->rpc)), 0});
      polled.push_back(c);
    }
    int timeoutMs = 10;
    if (now < plan->end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(plan->end - now);
      timeoutMs = static_cast<int>(std::min<int64_t>(100, left.count() + 1));
    }
    if (poll(pfds.data(), pfds.size(), timeoutMs) < 0 && errno != EINTR) {
      const std::string why = std::string("poll: ") + strerror(errno);
      for (Conn* c : polled) Abandon(c, why);
      break;
    }
    for (size_t i = 0; i < pfds.size(); ++i) {
      Conn* c = polled[i];
      if (c->dead) continue;
      if (rpc_service(c->rpc, pfds[i].revents) < 0) {
        Abandon(c, std::string("connection lost: ") + rpc_get_error(c->rpc));
      }
    }
  }
  for (Conn* c : conns) c->worker = nullptr;
}

// A phase that renames without making its files: each slot's file made first, under its
// first name.
template <class C>
bool PrepareRenames(const Phase& phase, const std::vector<C>& conns, std::vector<uint8_t>& root,
                    std::string* error) {
  bool renames = false, creates = false;
  for (const MixTerm& t : phase.mix) {
    renames = renames || t.op == Op::kRename;
    creates = creates || t.op == Op::kCreate;
  }
  if (!renames || creates) return true;
  for (const auto& c : conns) {
    for (Slot& s : c->slots) {
      CREATE3args a = CreateArgs(Fh(root), s.name.data());
      const auto create = [&](SyncCall* sc) {
        return rpc_nfs3_create_async(c->rpc, SyncDone, &a, sc);
      };
      if (NfsCall(c->rpc, "CREATE (a file to rename)", nullptr, create, error) != NFS3_OK) {
        return false;
      }
      s.renamed = false;
    }
  }
  return true;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

LoadReport RunLoad(const LoadOptions& o, const std::function<void(const PhaseFigures&)>& onPhase) {
  LoadReport report;
  std::vector<uint8_t> root = o.rootHandle;
  if (!o.exportPath.empty() && !MountRoot(o, &root, &report.error)) return report;

  std::vector<std::unique_ptr<Conn>> conns;
  const auto closeAll = [&] {
    for (auto& c : conns) {
      c->worker = nullptr;
      if (c->rpc != nullptr) rpc_destroy_context(c->rpc);
      c->rpc = nullptr;
    }
  };
  for (int i = 0; i < o.connections; ++i) {
    auto c = std::make_unique<Conn>();
    c->index = i;
    c->rpc = Connect(o.host, o.nfsPort, kNfsProgram, &report.error);
    if (c->rpc == nullptr) {
      report.error = "connection " + std::to_string(i) + ": " + report.error;
      closeAll();
      return report;
    }
    c->slots.resize(o.depth);
    for (size_t k = 0; k < c->slots.size(); ++k) {
      Slot& s = c->slots[k];
      s.conn = c.get();
      s.name = "lg" + std::to_string(i) + "_" + std::to_string(k);
      s.other = s.name + ".moved";
    }
    // Connections start at different places in the file.
    c->offset = static_cast<uint64_t>(i) * 7919;
    conns.push_back(std::move(c));
  }

  std::vector<uint8_t> file = o.fileHandle;
  if (file.empty() && NeedsFile(o.phases) &&
      !PrepareFile(conns[0]->rpc, o, root, &file, &report.error)) {
    closeAll();
    return report;
  }
  std::string fileName = o.fileName;
  std::vector<char> writeData(o.ioSize);
  for (size_t i = 0; i < writeData.size(); ++i) writeData[i] = static_cast<char>(i * 131 + 7);

  nextPassUser = o.userBase;
  for (const Phase& phase : o.phases) {
    // Every slot starts the phase at its first operation, so that its pairs open first.
    for (auto& c : conns) {
      for (Slot& s : c->slots) s.next = 0;
      // Its first pass, which starts somewhere in the file, is a new user's too.
      if (o.userPerPass) NewUser(c.get());
    }
    if (!PrepareRenames(phase, conns, root, &report.error)) {
      closeAll();
      return report;
    }
    Plan plan;
    for (const MixTerm& t : phase.mix) plan.sequence.insert(plan.sequence.end(), t.weight, t.op);
    plan.root = Fh(root);
    plan.file = Fh(file);
    plan.fileName = fileName.data();
    plan.ioSize = o.ioSize;
    plan.blocks = FileBlocks(o);
    plan.stride = o.stride;
    plan.userPerPass = o.userPerPass;
    plan.stable = static_cast<stable_how>(o.stable);
    plan.writeData = writeData.data();
    const Clock::time_point start = Clock::now();
    plan.measureStart = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(o.warmupSec));
    plan.end = plan.measureStart + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(o.durationSec));

    std::vector<Worker> workers(o.threads);
    for (Worker& w : workers) w.plan = &plan;
    for (auto& c : conns) workers[c->index % o.threads].conns.push_back(c.get());
    std::vector<std::thread> threads;
    for (Worker& w : workers) threads.emplace_back([&w] { w.Run(); });
    for (std::thread& t : threads) t.join();

    PhaseFigures figures;
    figures.phase = phase.name;
    figures.seconds = Seconds(plan.end - plan.measureStart);
    for (Worker& w : workers) {
      for (int i = 0; i < kOpCount; ++i) {
        figures.ops[i].calls += w.figures.ops[i].calls;
        figures.ops[i].errors += w.figures.ops[i].errors;
        figures.ops[i].bytes += w.figures.ops[i].bytes;
        figures.ops[i].latency.Merge(w.figures.ops[i].latency);
      }
      if (report.error.empty()) report.error = w.firstError;
    }
    if (onPhase) onPhase(figures);
    report.phases.push_back(std::move(figures));
  }
  closeAll();
  return report;
}

std::string FormatPhase(const LoadOptions& o, const PhaseFigures& f) {
  std::string out;
  const Phase* phase = nullptr;
  for (const Phase& p : o.phases) {
    if (p.name == f.phase) phase = &p;
  }
  if (phase == nullptr) return out;
  for (const MixTerm& t : phase->mix) {
    const OpFigures& op = f.ops[static_cast<int>(t.op)];
    const double s = f.seconds > 0 ? f.seconds : 1;
    const unsigned size = (t.op == Op::kRead || t.op == Op::kWrite) ? o.ioSize : 0;
    char line[512];
    const char* fmt =
        o.json ? "{\"phase\":\"%s\",\"op\":\"%s\",\"conns\":%d,\"depth\":%d,\"size\":%u,"
                 "\"seconds\":%.3f,\"calls\":%llu,\"calls_per_s\":%.1f,\"mb_per_s\":%.2f,"
                 "\"p50_us\":%.1f,\"p99_us\":%.1f,\"errors\":%llu}\n"
               : "phase=%s op=%s conns=%d depth=%d size=%u seconds=%.3f calls=%llu "
                 "calls_per_s=%.1f mb_per_s=%.2f p50_us=%.1f p99_us=%.1f errors=%llu\n";
    snprintf(line, sizeof line, fmt, f.phase.c_str(), OpName(t.op), o.connections, o.depth, size,
             f.seconds, static_cast<unsigned long long>(op.calls), op.calls / s,
             op.bytes / s / 1e6, op.latency.Percentile(0.50) / 1e3,
             op.latency.Percentile(0.99) / 1e3, static_cast<unsigned long long>(op.errors));
    out += line;
  }
  return out;
}

}  // namespace qorv::fs::bench
