#include "fs/rpc/rpc_keys.h"

#include <cstring>

#include "fs/common/security/secure_wipe.h"
#include "fs/common/security/security.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/rpc_trace.h"
#include "fs/rpc/rpcheader.pb.h"

namespace qorv::fs {
namespace {
constexpr uint64_t kRenewalTicks = uint64_t{RpcBinding::SessionKeyRenewalTimeSecs} * 10;
}

void DeleteKey(Key** k) {
  if (*k == nullptr) return;
  WipeKey(*k);
  delete *k;
  *k = nullptr;
}

void DeleteTicket(Ticket** t) {
  if (*t == nullptr) return;
  if ((*t)->has_userkey()) WipeKey((*t)->mutable_userkey());
  delete *t;
  *t = nullptr;
}

void DeleteTicketAndKey(TicketAndKey** t) {
  if (*t == nullptr) return;
  if ((*t)->has_userkey()) WipeKey((*t)->mutable_userkey());
  delete *t;
  *t = nullptr;
}

Key* CopyKey(const Key& k) {
  auto* c = new Key();
  c->CopyFrom(k);
  return c;
}

bool KeysEqual(const Key& a, const Key& b) {
  return a.key().size() == b.key().size() &&
         std::memcmp(a.key().data(), b.key().data(), a.key().size()) == 0;
}

bool KeyOrdersAfter(const Key& a, const Key& b) {
  if (a.key().size() != b.key().size()) return a.key().size() > b.key().size();
  const auto* pa = reinterpret_cast<const unsigned char*>(a.key().data());
  const auto* pb = reinterpret_cast<const unsigned char*>(b.key().data());
  for (size_t i = 0; i < a.key().size(); ++i) {
    if (pa[i] != pb[i]) return pa[i] > pb[i];
  }
  return false;
}

void TakeFirstSessionKey(RpcBinding* b, Key* key) {
  b->sessionKey_ = key;
  b->renewalEra_ = RpcBinding::GetInstance(b->iid_, b->serverId_)->rpcStartEra_ + kRenewalTicks;
}

void InstallSessionKey(RpcBinding* b, const Key& offered) {
  if (b->sessionKey_ == nullptr) {
    TakeFirstSessionKey(b, CopyKey(offered));
    return;
  }
  if (!KeyOrdersAfter(*b->sessionKey_, offered)) return;
  DeleteKey(&b->unusedSessionKey_);
  b->unusedSessionKey_ = b->sessionKey_;
  b->sessionKey_ = CopyKey(offered);
}

void RpcBinding::ChangeSessionKey() {
  if (nextSessionKey_ == nullptr) return;
  DeleteKey(&unusedSessionKey_);
  DeleteKey(&prevSessionKey_);
  prevSessionKey_ = sessionKey_;
  sessionKey_ = nextSessionKey_;
  nextSessionKey_ = nullptr;
  ++keyNum_;
  renewalEra_ = GetInstance(iid_, serverId_)->rpcStartEra_ + kRenewalTicks;
}

void RpcBinding::InitTicketAndKey(bool overwrite) {
  if ((ticketAndKeyToUse_ != nullptr && !overwrite) || clusterName_ == nullptr) return;
  auto* tk = new TicketAndKey();
  if (Security::GetSecurityInstance()->GetTicketAndKeyForCluster(keyType_, clusterName_, tk) ==
      0) {
    DeleteTicketAndKey(&ticketAndKeyToUse_);
    ticketAndKeyToUse_ = tk;
  } else {
    DeleteTicketAndKey(&tk);
  }
}

void ReceiveAnnouncedKey(RpcBinding* b, const RpcHeader& hdr) {
  if (!b->secure_ || !hdr.has_nextsessionkey() || !hdr.has_keynum() ||
      hdr.keynum() < b->keyNum_) {
    return;
  }
  RpcServer* rs = b->Server();
  if (hdr.nextsessionkey().key().size() != kSessionKeyLen) {
    // Such a key cannot serve the cipher: the binding stays on the key it has.
    if (rs != nullptr && rs->TraceAbove(0)) {
      uint64_t peer = b->GetPeer();
      RpcTrace("Ignoring a next session key of %d bytes from %d.%d.%d.%d:%d\n",
               static_cast<int>(hdr.nextsessionkey().key().size()),
               QORV_IP4(static_cast<uint32_t>(peer >> 32)), static_cast<int>(peer & 0xFFFF));
    }
    return;
  }
  if (b->nextSessionKey_ != nullptr) {
    // Both ends announced: the key that orders first wins on both.
    if (!KeyOrdersAfter(*b->nextSessionKey_, hdr.nextsessionkey())) return;
    DeleteKey(&b->nextSessionKey_);
  }
  b->nextSessionKey_ = CopyKey(hdr.nextsessionkey());
  if (rs != nullptr && rs->TraceAbove(2)) {
    uint64_t peer = b->GetPeer();
    RpcTrace("Got new session key, changing session key for %d.%d.%d.%d:%d\n",
             QORV_IP4(static_cast<uint32_t>(peer >> 32)), static_cast<int>(peer & 0xFFFF));
  }
  b->ChangeSessionKey();
}

}  // namespace qorv::fs
