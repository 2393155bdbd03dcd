// The NFS and MOUNT programs of this process in front of a simulated cluster with three
// location-database nodes, for the special attribute files and the tier-gateway binding cache:
//
//   Rw    "/qorv/sim.cluster"   read-write
//   Ro    "/ro"                 read-only
//   Other "/other"              read-write: another export id, so another cluster id in handles
//
// Beside libnfs, it reaches the gateway resolution (GetGWInfo) on queue 3 as a caller from
// 127.0.0.1 would.
#pragma once


#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "fs/nfsd/OncRpc.h"
#include "nfsd_ops/in_process_gateway.h"

namespace qorv::fs::test {

enum class Exp { Rw, Ro, Other };

class SpecialGateway : public InProcessGateway {
 public:
  static SpecialGateway& Get() { return Once<SpecialGateway>([] { return new SpecialGateway(); }); }

  // A fresh start: no cached container or gateway, the node rotation at the first node, the
  // simulated gateway doing what it is asked, faults and record empty, the retry delays at
  // percent, the cache clock at a fixed second.
  void Reset(uint32_t percent = 100) {
    now_.store(1800000000);
    {
      std::lock_guard<std::mutex> l(cluster_->model().mu);
      cluster_->GatewayService()->transferStatus.reset();
      cluster_->LocationDbReplies().editTierGateway = nullptr;
    }
    ResetWith([] { return static_cast<time_t>(now_.load()); }, [] {
      ForgetContainers(true);
      DropListed(shareway_->gwBindingCache_->volGwCache);
    });
    SetRetryDelayPercent(percent);
  }
  static void Advance(int seconds) { now_.fetch_add(seconds); }

  // A volume of its own with a tier, linked as "<prefix><n>" under parent (the cluster's root
  // when zero): each test gets a fresh one, so no tier state carries over.
  sim::Fid AddTierVolume(const std::string& prefix, sim::Fid parent = {}) {
    static int n = 0;
    ++n;
    if (parent.IsZero()) parent = cluster_->RootFid();
    return cluster_->AddVolume(prefix + "vol" + std::to_string(n), parent,
                               prefix + std::to_string(n), true);
  }

  uint32_t ExportId(Exp e) { return ExportIdAt(PathOf(e)); }
  Handle HandleOf(const sim::Fid& f, Exp e, uint8_t flags = 0) {
    return FileHandleOf(f, ExportId(e), flags);
  }
  static const char* PathOf(Exp e) {
    static constexpr const char* kPaths[] = {"/qorv/sim.cluster", "/ro", "/other"};  // by Exp
    return kPaths[static_cast<int>(e)];
  }
  // The libnfs URL of a path below an export's directory.
  std::string Url(const std::string& path) const {
    return "nfs://127.0.0.1" + path + "?nfsport=" + std::to_string(OncPort()) +
           "&mountport=" + std::to_string(OncPort()) + "&auto-traverse-mounts=0&dircache=0";
  }

  size_t Count(uint32_t program, int procedure, const std::string& peer = "") {
    return cluster_->Record().Count({peer, program, procedure});
  }

  // The WRITE of text to a special file's handle as root through libnfs: its NFS status. A
  // success takes every byte.
  int WriteStatus(const Handle& h, const std::string& text) {
    const WriteReply r = Client()->Write(h, 0, text, 2);
    EXPECT_EQ(r.rpcError, "");
    if (r.status == 0) {
      EXPECT_EQ(r.count, text.size());
      EXPECT_EQ(r.committed, 2);
    }
    return r.status;
  }

  // One resolution of the tier gateway of a handle's volume.
  struct Gateway {
    int code = INT_MIN;
    bool bound = false;  // a binding came back
    uint32_t volId = 0;
    bool isEc = false;
    uint64_t stripeDepth = 0;
    uint32_t credsUid = UINT32_MAX;
  };
  // withOutputs false: only the erasure-coding outputs are asked for.
  Gateway ResolveGateway(const Handle& h, bool withOutputs = true) {
    Caller caller(h);
    struct Work {
      BaseHandle bh;
      GetGatewayWA wa;
      CredentialsMsg creds;
      RpcBinding* binding = nullptr;
    };
    auto w = std::make_unique<Work>();
    w->bh.oncCtx = caller.ctx.get();
    Gateway g;
    std::atomic<int> code{INT_MIN};
    q3_->OnQueue3([&] {
      shareway_->GetGWInfo(&caller.ctx->nfsHandle, &w->bh, &w->creds,
                           withOutputs ? &w->binding : nullptr, withOutputs ? &g.volId : nullptr,
                           &g.isEc, &g.stripeDepth, Store, &code, &w->wa);
    });
    g.code = Wait(code);
    g.bound = w->binding != nullptr;
    if (w->creds.has_uid()) g.credsUid = w->creds.uid();
    return g;
  }

  size_t CachedGateways() {
    size_t n = 0;
    q3_->OnQueue3([&] { n = shareway_->gwBindingCache_->volGwCache->NumElements(); });
    return n;
  }

 private:
  // A call's context from root at 127.0.0.1 (reserved port), on the handle.
  struct Caller {
    explicit Caller(const Handle& h) : ctx(std::make_unique<OncRpcContext>()) {
      memset(static_cast<void*>(ctx.get()), 0, sizeof(OncRpcContext));
      memcpy(&ctx->nfsHandle, h.data(), sizeof ctx->nfsHandle);
      ctx->peer_ = uint64_t{0x7F000001} << 32;
      ctx->clientPort = 700;
      ctx->udpFD = -1;
      memset(&aup, 0, sizeof aup);
      ctx->aup = &aup;
    }
    std::unique_ptr<OncRpcContext> ctx;
    struct authunix_parms aup;
  };

  static void Store(void* arg, int code) { static_cast<std::atomic<int>*>(arg)->store(code); }
  static int Wait(const std::atomic<int>& code) {
    for (int i = 0; i < 3000 && code.load() == INT_MIN; ++i) usleep(10000);
    // Whatever the completion was, it ran on queue 3: let that callback return first.
    Queue3Server::Start().OnQueue3([] {});
    return code.load();
  }

  static constexpr const char* kExports =
      "/qorv/sim.cluster 127.0.0.1(rw,insecure)\n"
      "/qorv/sim.cluster /ro 127.0.0.1(ro,insecure)\n"
      "/qorv/sim.cluster /other 127.0.0.1(rw,insecure)\n";

  static InProcessOptions Options() {
    InProcessOptions o;
    o.exports = kExports;
    o.mount = true;
    o.cluster.locationDbNodes = 3;
    return o;
  }

  SpecialGateway() : InProcessGateway(Options()) {}

  static inline std::atomic<int64_t> now_{1800000000};
};


}  // namespace qorv::fs::test
