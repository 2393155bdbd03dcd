// The client side of connection authentication on secure bindings (security program 4001,
// procedure 1), the session key it installs, and the sending of a renewed ticket on every
// binding (procedure 2). Everything about a binding runs on its RPC thread.
#include <mutex>

#include "fs/common/security/secure_wipe.h"
#include "fs/common/security/security.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_keys.h"
#include "fs/rpc/rpc_pools.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/rpc_trace.h"

namespace qorv::fs {
namespace {

constexpr uint16_t kSecurityProgram = 4001;
constexpr uint32_t kRefreshRetries = 5;

uint32_t PeerIp(uint64_t peer) { return static_cast<uint32_t>(peer >> 32); }
int PeerPort(uint64_t peer) { return static_cast<int>(peer & 0xFFFF); }

// The reply's session key does not stay behind in the pooled record.
void ReturnAuthWA(AuthenticationWA* wa, int serverId) {
  if (wa->response.has_sessionkey()) WipeKey(wa->response.mutable_sessionkey());
  wa->response.Clear();
  FreeAuthenticationWA(wa, serverId);
}

bool AnyAuthenticating(RpcBinding* b) {
  for (int i = 0; i < b->NumIps(); ++i) {
    if (b->Slot(i).connectState_ == RpcBinding::Authenticating) return true;
  }
  return false;
}

}  // namespace

void RpcBindingConnection::MarkAuthenticated() {
  if (connectState_ == RpcBinding::Authenticating) binding_->MarkAuthenticated();
}

void RpcBinding::MarkAuthenticated() {
  RpcServer* rs = Server();
  if (rs != nullptr && rs->TraceAbove(4)) {
    uint64_t peer = GetPeer();
    RpcTrace("Authentication complete for %d.%d.%d.%d:%d\n", QORV_IP4(PeerIp(peer)),
             PeerPort(peer));
  }
  Connection* first = nullptr;
  for (int i = 0; i < NumIps(); ++i) {
    Connection& c = Slot(i);
    if (c.connectState_ != Authenticating) continue;
    c.connectState_ = Connected;
    if (first == nullptr) {
      first = &c;
    } else {
      ipsConnected_.store(static_cast<uint8_t>(ipsConnected_.load() + 1));
    }
  }
  if (first != nullptr) SetConnected(first);
}

// ---- Authentication -----------------------------------------------------------------------

int RpcBinding::StartAuthentication(Connection* conn) {
  AuthenticationWA* wa = AllocAuthenticationWA(serverId_);
  wa->binding = this;
  wa->conn = conn;
  wa->epoch = epoch_;
  wa->connId = conn->myConnId_;
  wa->request.Clear();
  wa->request.set_challenge(Security::GenerateRandomNumber());
  wa->request.set_exchangeid(Server()->exchangeId_);
  wa->response.Clear();
  RpcWorkArea* w = &wa->rpcWA;
  w->FreeMsgArea();
  w->FreeIovs();
  FillRequest(kSecurityProgram, ChallengeResponseProc, &wa->request, -1, nullptr, 0, nullptr,
              static_cast<uint32_t>(timeoutSeconds_), &wa->response, nullptr,
              ConnectionAuthenticated, wa, w, true);
  // Not moved to another connection: it proves this one.
  w->isAuthRequest_ = true;
  w->conn = conn;
  RecordCaller(w);
  w->startTime = GlobalDispatch::CurrentTimeMillis();
  NewCall(w);
  return 0;
}

int GetAuthenticationMessageError(AuthenticationWA* wa) {
  const AuthenticationResp& r = wa->response;
  if (!r.has_status()) return 22;
  if (r.status() != 0) return r.status();
  if (!r.has_challengeresponse() || !r.has_sessionkey()) return 22;
  if (r.challengeresponse() != ChallengeAnswer(wa->request.challenge())) return 13;
  // Only a 32-byte key can serve the cipher; anything else would fail every later frame.
  if (r.sessionkey().key().size() != kSessionKeyLen) return 22;
  return 0;
}

void RpcBinding::ConnectionAuthenticated(void* arg, int err) {
  auto* wa = static_cast<AuthenticationWA*>(arg);
  RpcBinding* b = wa->binding;
  Connection* conn = wa->conn;
  const int serverId = b->serverId_;
  // An answer for a binding that reconnected since, or for a connection that no longer
  // needs it, changes nothing.
  if (wa->epoch != b->epoch_ || (conn->myConnId_ != wa->connId && b->State() == Connected) ||
      conn->connectState_ == Connected) {
    ReturnAuthWA(wa, serverId);
    return;
  }
  if (err == 0) err = GetAuthenticationMessageError(wa);
  if (err == 0) {
    InstallSessionKey(b, wa->response.sessionkey());
    // Without an answer on who renews, this end does.
    b->sessionKeyServer_ =
        !wa->response.has_exchangeresponse() || wa->response.exchangeresponse();
  }
  ReturnAuthWA(wa, serverId);
  if (err == 0) {
    if (AnyAuthenticating(b)) b->MarkAuthenticated();
    return;
  }
  RpcServer* rs = b->Server();
  if (rs != nullptr && rs->TraceAbove(0)) {
    uint64_t peer = b->GetPeer();
    RpcTrace("Authentication to %d.%d.%d.%d:%d failed with %d\n", QORV_IP4(PeerIp(peer)),
             PeerPort(peer), err);
  }
  for (int i = 0; i < b->NumIps(); ++i) {
    Connection& c = b->Slot(i);
    if (c.connectState_ == Authenticating) c.CloseConnection(err, false);
  }
}

// ---- Ticket refresh -----------------------------------------------------------------------

namespace {

// One RPC server's walk of a refresh, posted to that server's RPC thread.
struct ServerRefreshWA {
  UpdateAllBindingWA* parent = nullptr;
  int serverId = 0;
  GlobalDispatchWA globalWA;
};

// One walk or refresh of rec has ended; the last one ends rec on its own RPC thread.
void EndRefreshPart(UpdateAllBindingWA* rec) {
  if (rec->counter.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const int home = GlobalDispatch::GetRPCQid(rec->serverId);
  if (GlobalDispatch::GetMyQid() == home) {
    rec->cb(rec, rec->err.load(std::memory_order_relaxed));
    return;
  }
  // The record's own post has run, so its work record is free again.
  g_Dispatch.ExecuteAt(static_cast<GlobalDispatch::CpuQid>(home), rec->cb, rec,
                       rec->err.load(std::memory_order_relaxed), 0, &rec->globalWA);
}

// Sends the refresh of one binding once more, with a fresh reply.
void SendRefresh(RefreshTicketWA* r) {
  r->response.Clear();
  r->rpcWA.FreeMsgArea();
  r->rpcWA.FreeIovs();
  r->binding->SendRequest(kSecurityProgram, RefreshTicketProc, &r->request, -1, nullptr, 0,
                          nullptr, static_cast<uint32_t>(RpcBinding::timeoutSeconds_),
                          &r->response, nullptr, RpcBinding::RefreshTicketCB, r, &r->rpcWA,
                          true);
}

// The walk of one server's well-known bindings, on its RPC thread.
void WalkServer(UpdateAllBindingWA* rec, int serverId) {
  RpcBindingInstance* rbi = RpcBinding::GetInstance(rec->iid, serverId);
  if (rbi == nullptr) return;
  std::unique_lock<std::mutex> lock(rbi->wkBindingMtx);
  for (RpcBindingConnection*& head : rbi->wellKnownConnections_) {
    RpcBindingConnection* c = head;
    while (c != nullptr) {
      RpcBinding* b = c->binding_;
      if (b->ticketRefresh_ != 0) {
        c = c->wkNext_;
        continue;
      }
      b->ticketRefresh_ = 1;
      if (b->clusterName_ != nullptr) b->InitTicketAndKey(true);
      // Only secure bindings carry tickets: a plain one would send it in the clear.
      if (b->secure_ == 0 || b->ticketAndKeyToUse_ == nullptr ||
          b->State() == RpcBinding::Disconnect) {
        c = c->wkNext_;
        continue;
      }
      lock.unlock();
      rec->counter.fetch_add(1, std::memory_order_relaxed);
      b->RefreshTicket(rec);
      lock.lock();
      // The chain may have changed meanwhile; the marks skip what was visited.
      c = head;
    }
  }
  for (RpcBindingConnection* head : rbi->wellKnownConnections_) {
    for (RpcBindingConnection* c = head; c != nullptr; c = c->wkNext_) {
      c->binding_->ticketRefresh_ = 0;
    }
  }
}

void WalkServerCB(void* arg, int) {
  auto* w = static_cast<ServerRefreshWA*>(arg);
  UpdateAllBindingWA* rec = w->parent;
  WalkServer(rec, w->serverId);
  delete w;
  EndRefreshPart(rec);
}

}  // namespace

void RpcBinding::RefreshTicketOnAllBinding(void* arg, int) {
  auto* rec = static_cast<UpdateAllBindingWA*>(arg);
  rec->counter.store(1, std::memory_order_relaxed);
  rec->err.store(0, std::memory_order_relaxed);
  // Every server walks its own bindings on its own thread; servers whose RPC thread has not
  // started have no connected binding.
  for (int s = 0; s < MaxServers; ++s) {
    if (s == rec->serverId || g_Server[rec->iid][s].load(std::memory_order_acquire) == nullptr ||
        !RpcSlabsReady(rec->iid, s)) {
      continue;
    }
    rec->counter.fetch_add(1, std::memory_order_relaxed);
    auto* w = new ServerRefreshWA();
    w->parent = rec;
    w->serverId = s;
    g_Dispatch.ExecuteAt(static_cast<GlobalDispatch::CpuQid>(GlobalDispatch::GetRPCQid(s)),
                         WalkServerCB, w, 0, 0, &w->globalWA);
  }
  WalkServer(rec, rec->serverId);
  EndRefreshPart(rec);
}

void RpcBinding::RefreshTicket(UpdateAllBindingWA* parent) {
  RefreshTicketWA* r = AllocRefreshTicketWA(serverId_);
  r->retryCount = 0;
  r->binding = this;
  r->conn = nullptr;
  r->parent = parent;
  r->request.Clear();
  r->request.set_encryptedticket(ticketAndKeyToUse_->encryptedticket());
  SendRefresh(r);
}

void RpcBinding::RefreshTicketCB(void* arg, int err) {
  auto* r = static_cast<RefreshTicketWA*>(arg);
  RpcBinding* b = r->binding;
  UpdateAllBindingWA* parent = r->parent;
  // Any reply counts as done, whatever its status.
  if (err != 0) {
    const uint64_t peer = b->GetPeer();
    if (++r->retryCount <= kRefreshRetries) {
      RpcTrace("Failed to refresh ticket to %d.%d.%d.%d:%d retry %u\n", QORV_IP4(PeerIp(peer)),
               PeerPort(peer), r->retryCount);
      SendRefresh(r);
      return;
    }
    RpcTrace("Failed to update ticket to %d.%d.%d.%d:%d error %d\n", QORV_IP4(PeerIp(peer)),
             PeerPort(peer), err);
    parent->err.store(err, std::memory_order_relaxed);
  }
  FreeRefreshTicketWA(r, b->serverId_);
  EndRefreshPart(parent);
}

}  // namespace qorv::fs
