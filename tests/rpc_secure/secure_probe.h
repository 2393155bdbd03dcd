#pragma once
// The probe program of the secure tests (secure_peer_protocol.h): served by the peer process
// and by servers of the test process. It runs on the RPC thread, which owns the bindings it
// reports on.
#include <cstdio>
#include <string>

#include "fs/proto/security.pb.h"
#include "fs/rpc/rpc_types.h"
#include "rpc_secure/secure_peer_protocol.h"

namespace qorv::fs::test {

class ProbeProgram : public RpcProgram {
 public:
  ProbeProgram() : RpcProgram(kProbeProgram) {}

  void RequestArrived(RpcBinding* b, RpcCallContext* ctx, uint16_t proc, uint32_t len,
                      void* msg) override {
    Key req;
    req.ParseFromArray(msg, static_cast<int>(len));
    auto* r = new Reply();
    if (proc == kProbeEcho) {
      r->msg.set_key(req.key());
    } else if (proc == kProbeWho) {
      const Ticket* t = b->ticketObtained_;
      char text[256];
      std::snprintf(text, sizeof text,
                    "uid=%u keynum=%u expiry=%llu imp=%d scoped=%d tenant=%d renews=%d",
                    t != nullptr ? t->usercreds().uid() : 0u, b->keyNum_,
                    static_cast<unsigned long long>(t != nullptr ? t->expirytime() : 0),
                    b->allowImpersonation_ ? 1 : 0, b->impersonationScoped_ ? 1 : 0,
                    b->isTenantUser_, b->sessionKeyServer_ ? 1 : 0);
      r->msg.set_key(text);
    } else {
      delete r;
      b->RejectCall(ctx);
      return;
    }
    b->SendReply(ctx, &r->msg, -1, nullptr, 0, nullptr, true, Reply::Sent, r, &r->wa);
  }

 private:
  struct Reply {
    Key msg;
    RpcWorkArea wa;
    static void Sent(void* arg, int) { delete static_cast<Reply*>(arg); }
  };
};

}  // namespace qorv::fs::test
