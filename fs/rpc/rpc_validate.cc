// The reader's checks on an inbound cluster frame: the header (check byte, ticket, keys,
// required fields), the message (check byte or decryption) and replay of encrypted requests.
// RPC event thread of the server that owns the socket.
#include <cstring>

#include "fs/common/security/secure_wipe.h"
#include "fs/common/security/security.h"
#include "fs/proto/proto_util.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_call_context.h"
#include "fs/rpc/rpc_frame.h"
#include "fs/rpc/rpc_keys.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/rpc_trace.h"

namespace qorv::fs {
namespace {

// Compared with the two halves of program_proc: the program in the upper 16 bits, the procedure in
// the lower 16.
constexpr uint32_t kSecurityProgram = 4001;
constexpr uint32_t kAuthProc = 1;
// Plain text is shorter than its cipher text by the overhead, so this bounds the stack buffer for
// any header of up to kMaxHdrLen bytes.
constexpr int kMaxPlainHdr = static_cast<int>(rpcframe::kMaxHdrLen) - rpcframe::kCipherOverhead;

// Both flags must be set; otherwise the frame is handled as plain, guarded by check bytes instead
// of keys.
bool EncryptedFrame(const RpcCallContext* ctx) { return ctx->isSecure && ctx->fromSecureConnection; }

// Decrypts one header into hdr; the plain bytes are wiped whatever happens.
bool DecryptHeader(const Key* key, const uint8_t* in, int len, RpcHeader* hdr, bool* parsed) {
  uint8_t plain[kMaxPlainHdr];
  int n = 0;
  *parsed = false;
  if (key == nullptr || rpcframe::DecryptPart(key, in, len, plain, sizeof plain, &n) != 0) {
    return false;
  }
  *parsed = ParseFromBuffer(hdr, plain, static_cast<size_t>(n)) == 0;
  SecureWipe(plain, sizeof plain);
  // True means only that the key opened the bytes; whether they formed a header is in parsed.
  // Callers need the two apart, because a failed decryption can be tried again with another key
  // while a failed parse cannot.
  return true;
}

// Stands in for the session key while the binding has none. The result points into the binding's
// ticket, so it must not outlive that ticket; null when there is no ticket or it has no user key.
const Key* TicketKeyOf(const RpcBinding* b) {
  if (b->ticketAndKeyToUse_ != nullptr && b->ticketAndKeyToUse_->has_userkey()) {
    return &b->ticketAndKeyToUse_->userkey();
  }
  return nullptr;
}

}  // namespace

// Must run before ValidateRequest and IsReplayAttack, which rely on the header, ticket, key type
// and connection it leaves in ctx. Three cases: a plain frame is checked by its xor byte, a frame
// with a ticket is opened with the ticket's user key, and an encrypted frame without one is opened
// with a key of the binding found through the socket.
bool RpcServer::ValidateRpcHeader(RpcCallContext* ctx, int sock) {
  ctx->isAuthRequest = false;
  ctx->authnFailure = false;
  // At this stage ctx->msg holds the ticket, if any, directly followed by the header.
  const uint8_t* hdrBytes = ctx->msg + ctx->ticketLen;
  const bool traced = TraceAbove(1);

  if (!EncryptedFrame(ctx)) {
    // The check byte is compared before parsing, so damaged bytes never reach the parser.
    if (ctx->hdrXor != ComputeXor(hdrBytes, ctx->hdrLen)) {
      if (traced) RpcTrace("hdr xor failed\n");
      return false;
    }
    if (ParseFromBuffer(&ctx->hdr, hdrBytes, ctx->hdrLen) != 0) {
      if (traced) RpcTrace("hdr parse failed\n");
      return false;
    }
  } else if (ctx->ticketLen > 0) {
    uint32_t ip = 0;
    uint16_t port = 0;
    PeerOf(sock, &ip, &port);
    // The context owns a single ticket, so the one from an earlier frame is released before the
    // new one takes its place.
    DeleteTicket(&ctx->ticket);
    ctx->ticket = new Ticket();
    int rc = Security::GetSecurityInstance()->DecryptTicket(ctx->msg, ctx->ticketLen,
                                                            ctx->ticket, ip);
    if (rc != 0) {
      RpcTrace("Unable to decrypt server ticket from %d using server key, ipAddress = "
               "%d.%d.%d.%d port = %d, Err = %d\n",
               sock, QORV_IP4(ip), port, rc);
      // Set for every failure on the ticket path, and left false for a bad check byte or an
      // unknown connection, so the caller can tell failed authentication from a bad frame.
      ctx->authnFailure = true;
      return false;
    }
    // The order matters: the credentials are tested before the uid inside them. The user key must
    // be present because it opens the header below and the message in ValidateRequest.
    const char* missing = !ctx->ticket->has_usercreds()           ? "user credentials"
                          : !ctx->ticket->usercreds().has_uid()   ? "uid"
                          : !ctx->ticket->has_userkey()           ? "user key"
                                                                  : nullptr;
    if (missing != nullptr) {
      if (traced) RpcTrace("Ticket from %d does not have %s. Invalid ticket\n", sock, missing);
      ctx->authnFailure = true;
      return false;
    }
    ServerKeyType kt = ServerKey;
    if (Security::GetTicketKeyType(ctx->msg, ctx->ticketLen, &kt) != 0) {
      if (traced) RpcTrace("Unable to get key type.\n");
      ctx->authnFailure = true;
      return false;
    }
    ctx->keyType = kt;
    bool parsed = false;
    if (!DecryptHeader(&ctx->ticket->userkey(), hdrBytes, ctx->hdrLen, &ctx->hdr, &parsed)) {
      if (traced) RpcTrace("Unable to decrypt packet data from %d using user key\n", sock);
      ctx->authnFailure = true;
      return false;
    }
    if (!parsed) {
      if (traced) RpcTrace("Unable to parse decrypted hdr from %d\n", sock);
      ctx->authnFailure = true;
      return false;
    }
    // A ticket proves who the user is, not that the peer holds the session key. ValidateRequest
    // raises this later if the header names a valid one.
    ctx->knowsSessionKey = false;
  } else {
    RpcBindingConnection* conn = RpcBinding::LookupConnection(iid_, serverId_, sock);
    ctx->conn = conn;
    if (conn == nullptr) {
      if (traced) {
        RpcTrace("Packet came with session key. However, the connection (%d) is not known\n",
                 sock);
      }
      // Without a ticket the socket is the only way to a key, so an unknown connection ends the
      // check.
      return false;
    }
    RpcBinding* b = conn->binding_;
    const Key* key = b->sessionKey_ != nullptr ? b->sessionKey_ : TicketKeyOf(b);
    const bool candidate = b->sessionKey_ != nullptr;
    if (key == nullptr) {
      if (traced) {
        RpcTrace("Packet came with session key. However, the session key for %d is not known\n",
                 sock);
      }
      return false;
    }
    bool parsed = false;
    bool retried = false;
    if (!DecryptHeader(key, hdrBytes, ctx->hdrLen, &ctx->hdr, &parsed)) {
      // The two ends may not switch keys at the same moment, so a header the current key cannot
      // open gets one more try: with the next key if there is one, else with the previous one.
      // Only one of them is tried.
      const Key* retry = b->nextSessionKey_ != nullptr ? b->nextSessionKey_ : b->prevSessionKey_;
      if (retry == nullptr || !DecryptHeader(retry, hdrBytes, ctx->hdrLen, &ctx->hdr, &parsed)) {
        if (traced) {
          RpcTrace("Unable to decrypt packet data using session key. Packet from %x:%d appears "
                   "to be tampered\n",
                   conn->ip_.load(std::memory_order_relaxed), b->port_);
        }
        return false;
      }
      retried = true;
    }
    if (retried) {
      if (traced) {
        uint64_t peer = b->GetPeer();
        RpcTrace("Changing session key for %d.%d.%d.%d:%d\n",
                 QORV_IP4(static_cast<uint32_t>(peer >> 32)), static_cast<int>(peer & 0xFFFF));
      }
      // Done as soon as the other key has opened the header, even if the parse then fails, so the
      // message that follows is checked against the binding's updated keys.
      b->ChangeSessionKey();
    }
    if (!parsed) {
      if (traced) {
        RpcTrace("Unable to parse decrypted hdr from %x:%d\n",
                 conn->ip_.load(std::memory_order_relaxed), b->port_);
      }
      return false;
    }
    ctx->knowsSessionKey = candidate;
  }

  const RpcHeader& h = ctx->hdr;
  // Presence is tested field by field because later code reads these values without asking again.
  // Any version other than 1 is refused.
  if (!h.has_version() || h.version() != 1 || !h.has_epoch() || !h.has_program_proc() ||
      !h.has_sequence() || !h.has_callid() || !h.has_request()) {
    if (traced) RpcTrace("Rpc header is incorrect\n");
    return false;
  }
  if (EncryptedFrame(ctx)) {
    // For example, a request with program_proc 262209537 splits into 4001 and 1 and counts as
    // authentication. Plain frames never do, since the flag is set only here.
    ctx->isAuthRequest = h.request() && (h.program_proc() >> 16) == kSecurityProgram &&
                         (h.program_proc() & 0xFFFF) == kAuthProc;
    if (ctx->knowsSessionKey && ctx->conn != nullptr) ctx->conn->MarkAuthenticated();
  }
  return true;
}

// Leaves the plain message in decryptedMsg and decryptedMsgLen. By now ctx->msg must start with
// the message itself, no longer with the ticket and header that ValidateRpcHeader read from it.
bool RpcServer::ValidateRequest(RpcCallContext* ctx, int sock, uint16_t listenPort) {
  ctx->authnFailure = false;
  const bool traced = TraceAbove(1);
  const RpcHeader& h = ctx->hdr;
  // An encrypted frame can still carry its message in the clear when its header, already
  // decrypted, says so; the message is then covered by the xor byte.
  const bool plainMsg =
      !EncryptedFrame(ctx) || (h.has_flags() && (h.flags() & rpcframe::kFlagPlainMessage) != 0);
  if (plainMsg) {
    uint8_t x = ComputeXor(ctx->msg, ctx->msgLen);
    if (x != ctx->msgXor) {
      if (traced) {
        RpcTrace("proto xor failed, msgLen %u expected %u found %u \n", ctx->msgLen, ctx->msgXor,
                 x);
      }
      return false;
    }
    // No copy is made: the result aliases ctx->msg and lives only as long as that buffer holds
    // this frame.
    ctx->decryptedMsg = ctx->msg;
    ctx->decryptedMsgLen = ctx->msgLen;
    return true;
  }

  const Key* key = nullptr;
  bool candidate = false;
  if (ctx->ticketLen > 0) {
    key = &ctx->ticket->userkey();
    // A ticket can arrive on a socket no binding knows yet. If the header names a port and an
    // address, these select or create the binding; otherwise the socket's own peer address is
    // used.
    if (ctx->conn == nullptr) ctx->conn = RpcBinding::LookupConnection(iid_, serverId_, sock);
    if (ctx->conn == nullptr) {
      if (h.has_port() && h.ipaddr_size() > 0) {
        ctx->conn = RpcBinding::FindExistingOrCreateAnon(h, sock, listenPort, ctx->keyType,
                                                         serverId_);
      } else {
        uint32_t ip = 0;
        uint16_t port = 0;
        PeerOf(sock, &ip, &port);
        ctx->conn = RpcBinding::CreateAnon(sock, ip, listenPort, serverId_, false);
      }
    }
    // The authentication request is exempt because it is the call that hands out the session key.
    if (!ctx->isAuthRequest && ctx->conn != nullptr) {
      // A ticketed request other than the authentication must prove it holds the session.
      RpcBinding* b = ctx->conn->binding_;
      uint64_t peer = b->GetPeer();
      const char* fault = nullptr;
      if (!h.has_sessionkey()) {
        fault = "did not include session key in the header";
      } else if (b->sessionKey_ == nullptr) {
        fault = "sent a request using session key and the session key is not known";
      } else if (!KeysEqual(h.sessionkey(), *b->sessionKey_) &&
                 (b->prevSessionKey_ == nullptr || !KeysEqual(h.sessionkey(), *b->prevSessionKey_))) {
        fault = "sent an invalid session key";
      }
      if (fault != nullptr) {
        if (traced) {
          RpcTrace("Peer %d.%d.%d.%d:%d %s. Closing connection\n",
                   QORV_IP4(static_cast<uint32_t>(peer >> 32)), static_cast<int>(peer & 0xFFFF),
                   fault);
        }
        return false;
      }
      // The message is under the ticket's user key, yet the header has just shown that the peer
      // knows the session key.
      candidate = true;
    }
  } else {
    if (ctx->conn == nullptr) ctx->conn = RpcBinding::LookupConnection(iid_, serverId_, sock);
    if (ctx->conn == nullptr) {
      if (traced) RpcTrace("Packet came with session key. However, the connection is not known\n");
      return false;
    }
    RpcBinding* b = ctx->conn->binding_;
    // Same choice as for the header, read afresh because the header check may have changed the
    // binding's keys.
    key = b->sessionKey_ != nullptr ? b->sessionKey_ : TicketKeyOf(b);
    candidate = b->sessionKey_ != nullptr;
    if (key == nullptr) {
      if (traced) {
        RpcTrace("Packet came with session key. However, the session key for %d is not known\n",
                 sock);
      }
      return false;
    }
  }

  if (ctx->msgLen == 0) {
    // An encrypted empty message is empty on the wire.
    ctx->decryptedMsg = ctx->tmpArea2;
    ctx->decryptedMsgLen = 0;
    ctx->knowsSessionKey = candidate;
    return true;
  }
  const int outLen = Security::GetDecryptedSize(static_cast<int>(ctx->msgLen));
  uint8_t* out = ctx->tmpArea2;
  // Small messages use the area inside the context. A larger one goes to the heap, and the flag
  // tells the context's owner to free it.
  if (outLen > RpcCallContext::QorvRpcMsgLen) {
    out = new uint8_t[outLen];
    ctx->mustFreeDecryptedMsg = true;
  }
  // Recorded before decrypting, so that a heap buffer stays reachable for freeing when decryption
  // fails.
  ctx->decryptedMsg = out;
  const int room = outLen > 0 ? outLen : 0;
  int n = 0;
  int rc = rpcframe::DecryptPart(key, ctx->msg, static_cast<int>(ctx->msgLen), out, room, &n);
  // The second key is tried only for requests other than authentication and for messages of at
  // least 32 bytes. It writes over the same buffer, so nothing of the first attempt is kept.
  if (rc != 0 && !ctx->isAuthRequest && ctx->conn != nullptr && ctx->msgLen >= 32) {
    RpcBinding* b = ctx->conn->binding_;
    const Key* retry = b->nextSessionKey_ != nullptr ? b->nextSessionKey_ : b->prevSessionKey_;
    if (retry != nullptr &&
        rpcframe::DecryptPart(retry, ctx->msg, static_cast<int>(ctx->msgLen), out, room, &n) ==
            0) {
      rc = 0;
      if (traced) {
        uint64_t peer = b->GetPeer();
        RpcTrace("Changing session key for %d.%d.%d.%d:%d\n",
                 QORV_IP4(static_cast<uint32_t>(peer >> 32)), static_cast<int>(peer & 0xFFFF));
      }
      b->ChangeSessionKey();
    }
  }
  if (rc != 0) {
    if (traced) {
      RpcTrace("Unable to decrypt message for prog %d, proc %d callid %u seqNo %lld\n",
               static_cast<int>(h.program_proc() >> 16), static_cast<int>(h.program_proc() & 0xFFFF),
               h.callid(), static_cast<long long>(h.sequence()));
    }
    return false;
  }
  // The length comes from the decryption, not from the estimate outLen that sized the buffer.
  ctx->decryptedMsgLen = static_cast<uint32_t>(n);
  ctx->knowsSessionKey = candidate;
  return true;
}

// True means refuse, which covers a missing connection id or connection as well as a repeat. Plain
// frames and replies are not examined. Run it once per request: acceptance moves the last seen
// sequence, so a second call on the same context returns true.
bool RpcServer::IsReplayAttack(RpcCallContext* ctx) {
  const RpcHeader& h = ctx->hdr;
  if (!EncryptedFrame(ctx) || !h.request()) return false;
  const bool traced = TraceAbove(1);
  if (!h.has_connid()) {
    if (traced) RpcTrace("Connection id missing in Rpc header from %d\n", ctx->sock);
    return true;
  }
  RpcBindingConnection* c = ctx->conn;
  if (c == nullptr) return true;
  // Once learned, the peer's id for this connection is fixed, and a request recorded on another
  // connection fails here.
  if (c->knowPeerId_) {
    if (h.connid() != c->peerConnId_) {
      if (traced) {
        RpcTrace("Connection id is incorrect in Rpc header, expected %u, got %u\n",
                 c->peerConnId_, h.connid());
      }
      return true;
    }
  } else {
    RpcBinding* b = c->binding_;
    // The first request teaches the id, but only if no other connection of the binding has claimed
    // it; two connections with one id would defeat the comparison above.
    for (int i = 0; i < b->NumIps(); ++i) {
      RpcBindingConnection& o = b->Slot(i);
      if (&o != c && o.knowPeerId_ && o.peerConnId_ == h.connid()) {
        if (traced) {
          RpcTrace("Connection from %x has a connection id that matches the connection id of "
                   "another known connection %x. This indicates a replay attack\n",
                   c->ip_.load(std::memory_order_relaxed), o.ip_.load(std::memory_order_relaxed));
        }
        return true;
      }
    }
    c->knowPeerId_ = true;
    c->peerConnId_ = h.connid();
  }
  // Sequences must rise strictly, though gaps are allowed. With 7 last seen, 7 is refused and 9 is
  // accepted and stored, after which 8 is refused. A refused request leaves the stored value
  // unchanged.
  if (h.sequence() <= c->lastSeenSequence_) {
    if (traced) {
      RpcTrace("Sequence number of request went back in time, last seen %lld, got %lld\n",
               static_cast<long long>(c->lastSeenSequence_), static_cast<long long>(h.sequence()));
    }
    return true;
  }
  c->lastSeenSequence_ = h.sequence();
  return false;
}

}  // namespace qorv::fs
