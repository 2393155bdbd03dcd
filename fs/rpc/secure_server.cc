#include "fs/rpc/secure_server.h"

#include <unistd.h>

#include "fs/common/security/secure_wipe.h"
#include "fs/common/security/security.h"
#include "fs/common/util/qorv_assert.h"
#include "fs/proto/proto_util.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_call_context.h"
#include "fs/rpc/rpc_keys.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/rpc_trace.h"

namespace qorv::fs {
namespace {

constexpr int kRejectAuthn = 3;
constexpr int kRejectNotServed = 2;
constexpr int kStatusRefused = 22;
constexpr int kErrNotThisUser = 13;

uint32_t PeerIp(uint64_t peer) { return static_cast<uint32_t>(peer >> 32); }
int PeerPort(uint64_t peer) { return static_cast<int>(peer & 0xFFFF); }

// Two tickets of one user: the user id of their credentials is the same.
bool SameUser(const Ticket& a, const Ticket& b) {
  return a.has_usercreds() && a.usercreds().has_uid() && b.has_usercreds() &&
         b.usercreds().has_uid() && a.usercreds().uid() == b.usercreds().uid();
}

// A peer that joins a binding which already holds a session key must prove the identity the
// key was handed to: its ticket is for the same user as the one the binding holds.
bool MayTakeBindingKey(const RpcBinding* b, const Ticket& ticket) {
  return b->sessionKey_ == nullptr ||
         (b->ticketObtained_ != nullptr && SameUser(*b->ticketObtained_, ticket));
}

}  // namespace

ISlab<SecureServerWA>* SecureServer::slab_[4] = {};

SecureServer::SecureServer(RpcServer* rs, int iid)
    : RpcProgram(kProgramId), rs_(rs), iid_(iid) {
  MyUid();
}

uid_t SecureServer::MyUid() {
  static const uid_t uid = getuid();
  return uid;
}

void SecureServer::SlabInit(int iid, int serverId) {
  if (slab_[serverId] == nullptr) {
    slab_[serverId] = new ISlab<SecureServerWA>("SecureServerWA", RpcBinding::numInstances_);
  }
  slab_[serverId]->EnsureSlab(iid);
}

void SecureServer::RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                                  uint32_t msgLen, void* msg) {
  if (procedureId != ChallengeResponseProc && procedureId != RefreshTicketProc) {
    binding->RejectCall(ctx, kRejectNotServed, true);
    return;
  }
  Slab<SecureServerWA>* slab = slab_[rs_->serverId_]->islabs_[GlobalDispatch::GetMyInstanceId()];
  QORV_ASSERT(slab != nullptr);
  SecureServerWA* wa = slab->Alloc();
  wa->r = binding;
  wa->ctx = ctx;
  wa->ss = this;
  wa->rs = rs_;
  wa->iid = iid_;
  if (procedureId == ChallengeResponseProc) {
    RespondToChallenge(wa, msgLen, msg);
  } else {
    RefreshTicket(wa, msgLen, msg);
  }
}

void SecureServer::ResponseToChallengeSent(void* arg, int) {
  auto* wa = static_cast<SecureServerWA*>(arg);
  // The session key of the answer does not stay behind in the pooled record.
  if (wa->response.has_sessionkey()) WipeKey(wa->response.mutable_sessionkey());
  wa->response.Clear();
  wa->ctx = nullptr;
  slab_[wa->rs->serverId_]->islabs_[GlobalDispatch::GetMyInstanceId()]->Free(wa);
}

void SecureServer::RespondToChallenge(SecureServerWA* wa, uint32_t msgLen, void* msg) {
  RpcBinding* b = wa->r;
  RpcCallContext* ctx = wa->ctx;
  wa->request.Clear();
  wa->response.Clear();
  const char* fault = nullptr;
  if (ParseFromBuffer(&wa->request, msg, msgLen) != 0) {
    fault = "SecureServer: Unable to parse authentication request\n";
  } else if (!wa->request.has_challenge()) {
    fault = "SecureServer: Missing challenge in authentication request\n";
  } else if (ctx->ticket == nullptr) {
    // Only a frame that carried a ticket can prove who is asking.
    fault = "SecureServer: Missing ticket in authentication request\n";
  }
  if (fault == nullptr && !MayTakeBindingKey(b, *ctx->ticket)) {
    // Not answered at all: a rejection could travel on the binding's other connections, whose
    // peer would take it for its own and drop them.
    const uint64_t peer = b->GetPeer();
    RpcTraceServer(rs_, true,
                   "SecureServer: ticket of user %u does not match the binding of "
                   "%d.%d.%d.%d:%d. Closing connection\n",
                   ctx->ticket->usercreds().uid(), QORV_IP4(PeerIp(peer)), PeerPort(peer));
    RpcBindingConnection* conn = ctx->conn;
    conn->CloseConnection(kErrNotThisUser, false);
    b->ConsumeStaleOrFreeContext(ctx);
    ResponseToChallengeSent(wa, 0);
    return;
  }
  if (fault == nullptr && ValidateTicket(wa, ctx->ticket) != 0) fault = "";
  if (fault != nullptr) {
    if (*fault != '\0') RpcTraceServer(rs_, true, "%s", fault);
    b->RejectCall(ctx, kRejectAuthn, false);
    ResponseToChallengeSent(wa, 0);
    return;
  }

  // The end with the larger exchange id renews the session key; on equal ids this one.
  b->sessionKeyServer_ =
      !(wa->request.has_exchangeid() && wa->request.exchangeid() > rs_->exchangeId_);
  AuthenticationResp& resp = wa->response;
  resp.set_status(0);
  resp.set_challengeresponse(ChallengeAnswer(wa->request.challenge()));
  resp.set_exchangeresponse(!b->sessionKeyServer_);
  if (b->sessionKey_ == nullptr) {
    auto* key = new Key();
    Security::GenerateRandomKey(key);
    TakeFirstSessionKey(b, key);
  }
  resp.mutable_sessionkey()->CopyFrom(*b->sessionKey_);
  // Encrypted with the user key of the ticket just recorded (the frame writer's rule for the
  // answer to an authentication).
  b->SendReply(ctx, &resp, -1, nullptr, 0, nullptr, true, ResponseToChallengeSent, wa,
               &wa->rpcWA);
}

int SecureServer::ValidateTicket(SecureServerWA* wa, const Ticket* ticket) {
  RpcBinding* b = wa->r;
  if (Security::GetSecurityInstance()->IsTicketBlacklisted(*ticket)) return kStatusRefused;
  if (b->ticketObtained_ == nullptr) {
    b->ticketObtained_ = new Ticket();
  } else if (b->ticketObtained_->has_userkey()) {
    WipeKey(b->ticketObtained_->mutable_userkey());
  }
  b->ticketObtained_->CopyFrom(*ticket);
  const bool mayImpersonate =
      (ticket->has_usercreds() && ticket->usercreds().has_uid() &&
       ticket->usercreds().uid() == MyUid()) ||
      (ticket->has_canuserimpersonate() && ticket->canuserimpersonate()) ||
      wa->ctx->keyType == ClusterKey;
  b->allowImpersonation_ = mayImpersonate;
  b->impersonationScoped_ =
      mayImpersonate && (ticket->impersonateduids_size() > 0 || ticket->impersonatedgids_size() > 0);
  if (ticket->has_istenant() && ticket->istenant()) b->isTenantUser_ = 1;
  return 0;
}

void SecureServer::RefreshTicket(SecureServerWA* wa, uint32_t msgLen, void* msg) {
  RpcBinding* b = wa->r;
  RpcCallContext* ctx = wa->ctx;
  wa->refreshReq.Clear();
  wa->refreshResp.Clear();
  const char* fault = nullptr;
  Ticket ticket;
  if (ParseFromBuffer(&wa->refreshReq, msg, msgLen) != 0) {
    fault = "SecureServer: Unable to parse refreshTicket request\n";
  } else if (!wa->refreshReq.has_encryptedticket()) {
    fault = "SecureServer: missing ticket in refreshTicket request\n";
  } else {
    const std::string& et = wa->refreshReq.encryptedticket();
    const auto* bytes = reinterpret_cast<const uint8_t*>(et.data());
    const auto clientIp = static_cast<uint32_t>(ctx->peerInfo_ >> 32);
    ServerKeyType keyType = ServerKey;
    if (Security::GetSecurityInstance()->DecryptTicket(bytes, static_cast<int>(et.size()),
                                                       &ticket, clientIp) != 0 ||
        Security::GetTicketKeyType(bytes, static_cast<int>(et.size()), &keyType) != 0) {
      fault = "SecureServer: unable to decrypt ticket\n";
    } else if (b->ticketObtained_ == nullptr || !SameUser(*b->ticketObtained_, ticket)) {
      // A connection keeps the user it authenticated as.
      fault = "SecureServer: refreshed ticket is for another user\n";
    } else {
      // The permissions follow the renewed ticket and the key type it names.
      ctx->keyType = keyType;
      if (ValidateTicket(wa, &ticket) != 0) fault = "SecureServer: unable to decrypt ticket\n";
    }
  }
  if (ticket.has_userkey()) WipeKey(ticket.mutable_userkey());
  if (fault != nullptr) {
    if (rs_->TraceAbove(0)) RpcTraceServer(rs_, false, "%s", fault);
    wa->refreshResp.set_status(kStatusRefused);
  } else {
    const uint64_t peer = b->GetPeer();
    RpcTraceServer(rs_, false, "Secureserver: Updated ticket for %d.%d.%d.%d:%d\n",
                   QORV_IP4(PeerIp(peer)), PeerPort(peer));
    wa->refreshResp.set_status(0);
  }
  b->SendReply(ctx, &wa->refreshResp, -1, nullptr, 0, nullptr, true, ResponseToChallengeSent, wa,
               &wa->rpcWA);
}

}  // namespace qorv::fs
