// The frame writer: lays a whole cluster frame (prefix, ticket, header, message, data) out in
// a work area as out-iovecs and send groups. Runs on the RPC thread that owns the connection.
#include <cstring>

#include "fs/common/security/secure_wipe.h"
#include "fs/common/security/security.h"
#include "fs/common/util/qorv_assert.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_call_context.h"
#include "fs/rpc/rpc_frame.h"
#include "fs/rpc/rpc_iov.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/rpc_trace.h"
#include "fs/rpc/rpcheader.pb.h"

namespace qorv::fs {
namespace {

// Turns one call or reply into the vectors that go to the socket. FormatMsg fills the header,
// settles what is encrypted, computes the wire sizes and has them checked, and only then writes
// bytes, because the head buffer's size and the place of each part in it follow from those sizes.
// The work area receives the result: the buffer, the out-iovecs and the byte count. The binding
// keeps state between calls, namely whether the capability exchange is finished, what the peer can
// do, and the next session key, so formatting a frame can change later frames as well.
constexpr uint32_t kTraceMsgMax = 16777215;
// The largest header that still fits the reader's 150 bytes once encrypted.
constexpr int kMaxPlainHdr = static_cast<int>(rpcframe::kMaxHdrLen) - rpcframe::kCipherOverhead;

// Decides where the message bytes come from. Object is serialized here; Serialized is sent from
// the caller's bytes; SingleBuffer treats a lone iovec as the message instead of data; None means
// there is no message and the iovecs, if there are some, are data.
enum class MsgSource { Object, Serialized, SingleBuffer, None };

// An empty vector is refused, and both the start and the length must be whole pages. With
// 4096-byte pages, 8192 bytes starting at 0x10000 qualify, while 8191 bytes there do not.
bool Spliceable(const struct iovec& v) {
  auto base = reinterpret_cast<uintptr_t>(v.iov_base);
  return v.iov_len != 0 && base % kPageSize == 0 && v.iov_len % kPageSize == 0;
}

}  // namespace

// Either condition alone withholds the offer: a binding that is not secure still makes none when
// the process is marked as part of a secure cluster.
bool RpcBinding::OffersPlainMessages() const {
  return secure_ == 0 && !partOfSecureCluster.load(std::memory_order_relaxed);
}

// Returns the number of bytes to transmit, or a negative value when the frame is refused. A
// message sent in place and the data are described by pointers into the caller's memory, so that
// memory must stay valid and unchanged until the frame is sent.
int64_t RpcBinding::FormatMsg(RpcWorkArea* wa, bool isRequest, bool doNotTimeout,
                              bool isAuthRequest, bool firstRequest, const Key* key,
                              uint16_t programId, uint16_t procedureId, uint32_t callId,
                              uint32_t epoch, uint64_t sequenceId, uint32_t connId,
                              const google::protobuf::MessageLite* msg,
                              const int8_t* serializedMsg, uint32_t serializedMsgLen, int iovlen,
                              const struct iovec* inIov, bool* closeConnections,
                              bool doVmSplice) {
  RpcServer* rs = Server();
  const bool secure = secure_ != 0;
  // The two flags differ on purpose: the prefix layout follows secure alone, while encryption, the
  // ticket and the cipher overhead follow encrypted.
  const bool encrypted = secure && wa->encryptMsg_;
  const bool preSerialized = serializedMsg != nullptr;
  // Pre-serialized bytes are sent straight from the caller's buffer and have no encryption step
  // below, so they are accepted only on a binding without security.
  if (preSerialized) {
    QORV_ASSERT(!msg);
    QORV_ASSERT(!wa->encryptMsg_);
    QORV_ASSERT(!secure_);
  }
  const uint64_t peer = GetPeer();
  const uint32_t peerIp = static_cast<uint32_t>(peer >> 32);
  const bool trace1 = rs->TraceAbove(0);

  // 1. A frame formatted again (a resend on another connection) starts from scratch.
  wa->FreeMsgArea();
  wa->FreeIovs();
  // Three entries per input vector cover the largest split in step 14, and the constant leaves
  // room for the head and an in-place message. Four input vectors reserve 15 entries, or 18 with a
  // pre-serialized message.
  wa->ReserveIovs(3 * iovlen + 3 + (preSerialized ? 3 : 0));
  *closeConnections = false;

  // 2, 3. Header.
  RpcHeader hdr;
  hdr.set_version(1);
  hdr.set_epoch(epoch);
  // The program takes the upper 16 bits and the procedure the lower: program 2, procedure 5 gives
  // 0x00020005.
  hdr.set_program_proc((uint32_t{programId} << 16) | procedureId);
  hdr.set_sequence(sequenceId);
  hdr.set_callid(callId);
  hdr.set_request(isRequest);
  hdr.set_connid(connId);
  if (doNotTimeout) hdr.set_donottimeout(true);
  if (firstRequest && sessionKey_ != nullptr) hdr.mutable_sessionkey()->CopyFrom(*sessionKey_);
  uint32_t flags = Flags() & ~rpcframe::kFlagNeverSent;

  // 4. Capability exchange. On a secure cluster this end never offers to take messages
  // unencrypted, so that the keys they may carry never cross the wire in the clear.
  const bool offerPlain = OffersPlainMessages();
  bool plainMsg = false;
  bool exchangeIncomplete = false;
  if (handshake_) {
    // Only the message goes unencrypted here. The header is still encrypted, and the flag tells
    // the reader to expect the difference.
    if (encrypted && (peerCapabilities_ & rpcframe::kCapPlainMessage) != 0 &&
        !wa->encryptProtobuf_) {
      flags |= rpcframe::kFlagPlainMessage;
      plainMsg = true;
    }
  } else {
    // The exchange counts as finished once at least one slot is live and each live slot has done
    // its own handshake. With two live slots and one done, the header still carries this end's id.
    int counted = 0;
    bool allDone = true;
    bool differ = false;
    uint32_t cap = 0;
    for (int i = 0; i < NumIps(); ++i) {
      Connection& c = Slot(i);
      if (c.connectState_ != Connecting && c.connectState_ != Connected &&
          c.connectState_ != Authenticating) {
        continue;
      }
      if (counted == 0) {
        cap = c.peerCapabilities_;
      } else if (cap != c.peerCapabilities_) {
        differ = true;
      }
      ++counted;
      allDone = allDone && c.handshake_;
    }
    if (counted > 0 && allDone) {
      handshake_ = true;
      // Slots that disagree leave no capability to rely on, so the binding falls back to 0 and its
      // messages stay encrypted.
      peerCapabilities_ = differ ? 0 : cap;
    } else {
      handshake_ = false;
      hdr.set_myid(rs->uid_);
      if (offerPlain) hdr.set_capabilities(rpcframe::kCapPlainMessage);
      exchangeIncomplete = true;
    }
  }
  // A reply can repeat the offer after the binding's own exchange is finished, if its call context
  // holds capabilities. In the incomplete case the offer was already made above.
  if (!exchangeIncomplete && !isRequest && offerPlain && wa->context != nullptr &&
      wa->context->capabilities_ != 0) {
    hdr.set_capabilities(rpcframe::kCapPlainMessage);
  }
  // Set only now, because the capability step may have added the plain-message bit.
  hdr.set_flags(flags);

  // 5.
  if (rs->TraceAbove(2)) {
    RpcTrace("numIps %d peer %d.%d.%d.%d:%d capabilities %u  flags %u encryptProtobuf %d \n",
             NumIps(), QORV_IP4(peerIp), port_, 1u, flags, wa->encryptProtobuf_ ? 1 : 0);
  }

  // 6. The sender's addresses and listen port.
  const uint32_t bflags = Flags();
  // With external addresses known, flags 0x2 sends only those and the external port. Flags 0x3
  // sends both lists, external first, and the port set last, listenPort_, is the one that stays.
  // Flags 0 sends only the local list.
  if ((bflags & 0x2) != 0 && rs->eIPCount_ > 0) {
    uint32_t ext[RpcServer::MaxLocalIps];
    int n = rs->GetExternalIPAddresses(ext, RpcServer::MaxLocalIps);
    for (int i = 0; i < n; ++i) hdr.add_ipaddr(ext[i]);
    hdr.set_port(extListenPort_);
  }
  if (!(rs->eIPCount_ > 0 && bflags != 0 && (bflags & 0x1) == 0)) {
    uint32_t local[RpcServer::MaxLocalIps];
    int n = rs->GetLocalIpAddresses(local, RpcServer::MaxLocalIps);
    for (int i = 0; i < n; ++i) hdr.add_ipaddr(local[i]);
    hdr.set_port(listenPort_);
  }

  // 7. Announcing the next session key.
  if (encrypted && sessionKeyServer_ && State() == Connected &&
      GetInstance(iid_, serverId_)->rpcStartEra_ >= renewalEra_) {
    // Generated once and then kept, so successive frames announce the same key.
    if (nextSessionKey_ == nullptr) {
      nextSessionKey_ = new Key();
      Security::GenerateRandomKey(nextSessionKey_);
    }
    // With an expired ticket no frame is built; the caller learns through closeConnections that
    // the connections have to go.
    if (ticketObtained_ != nullptr && Security::IsTicketExpired(*ticketObtained_)) {
      *closeConnections = true;
      return -62;
    }
    hdr.mutable_nextsessionkey()->CopyFrom(*nextSessionKey_);
    hdr.set_keynum(keyNum_);
  }

  // 8. Sizes, all in 64 bits, checked against what the reader accepts.
  int64_t dataLen = 0;
  for (int i = 0; i < iovlen; ++i) dataLen += static_cast<int64_t>(inIov[i].iov_len);
  const MsgSource src = msg != nullptr       ? MsgSource::Object
                        : preSerialized      ? MsgSource::Serialized
                        : iovlen == 1        ? MsgSource::SingleBuffer
                                             : MsgSource::None;
  uint64_t plainLen = 0;
  switch (src) {
    case MsgSource::Object:
      plainLen = msg->ByteSizeLong();
      break;
    case MsgSource::Serialized:
      plainLen = serializedMsgLen;
      break;
    case MsgSource::SingleBuffer:
      plainLen = inIov[0].iov_len;
      // The lone buffer is now the message and must not be counted as data too. One 100-byte
      // vector without msg gives plainLen 100 and dataLen 0; with a msg object it stays 100 bytes
      // of data.
      dataLen -= static_cast<int64_t>(plainLen);
      break;
    case MsgSource::None:
      break;
  }
  if (src == MsgSource::SingleBuffer && plainLen > rpcframe::kMaxMsgLen) {
    if (trace1) {
      RpcTrace("rpcbinding: serialize failed, len %d too large, max %d allowed\n",
               static_cast<int>(plainLen), kTraceMsgMax);
    }
    return -7;
  }
  if ((src == MsgSource::Object || src == MsgSource::Serialized) &&
      plainLen >= rpcframe::kMaxWireMsgLen) {
    if (trace1) {
      RpcTrace("rpcbinding: message too big, msglen %d - RPC to %d.%d.%d.%d:%d program %d, "
               "procedure %d\n",
               static_cast<int>(plainLen), QORV_IP4(peerIp), port_, programId, procedureId);
    }
    return -7;
  }
  // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray uses later, so no
  // header field may change after this line.
  const size_t hdrLen = hdr.ByteSizeLong();
  // An empty message is not encrypted, so it adds no cipher overhead and its wire length stays 0.
  const bool msgEncrypted = encrypted && !plainMsg && plainLen > 0;
  const uint64_t msgWire = msgEncrypted ? plainLen + rpcframe::kCipherOverhead : plainLen;
  const uint64_t hdrWire = encrypted ? hdrLen + rpcframe::kCipherOverhead : hdrLen;
  const uint64_t ticketLen =
      encrypted && (firstRequest || isAuthRequest) && ticketAndKeyToUse_ != nullptr
          ? ticketAndKeyToUse_->encryptedticket().size()
          : 0;
  if (int rc = rpcframe::CheckWritable(ticketLen, hdrWire, msgWire,
                                       static_cast<uint64_t>(dataLen), secure);
      rc != 0) {
    if (trace1) {
      RpcTrace("rpcbinding: frame refused, hdrlen %llu msglen %llu ticketlen %llu data %lld - "
               "RPC to %d.%d.%d.%d:%d program %d, procedure %d\n",
               static_cast<unsigned long long>(hdrWire), static_cast<unsigned long long>(msgWire),
               static_cast<unsigned long long>(ticketLen), static_cast<long long>(dataLen),
               QORV_IP4(peerIp), port_, programId, procedureId);
    }
    return rc;
  }

  // 9. The frame head buffer: prefix, ticket, header and the message when it is written here.
  const int prefixLen = rpcframe::PrefixLen(secure);
  // The other messages, pre-serialized bytes and a lone buffer that is not encrypted, get a vector
  // of their own instead of being copied.
  const bool msgInHead =
      src == MsgSource::Object || (src == MsgSource::SingleBuffer && msgEncrypted);
  const size_t headLen = prefixLen + ticketLen + hdrWire + (msgInHead ? msgWire : 0);
  uint8_t* buf = wa->tmpArea;
  if (headLen > static_cast<size_t>(RpcWorkArea::TmpAreaLen)) {
    buf = new uint8_t[headLen];
    // Records that the buffer came from the heap and belongs to the work area. The error returns
    // below therefore do not free it.
    wa->mustFreeMsg_ = true;
  }
  wa->msg = buf;

  // 10. Ticket, copied unchanged.
  size_t off = prefixLen;
  if (ticketLen > 0) {
    std::memcpy(buf + off, ticketAndKeyToUse_->encryptedticket().data(), ticketLen);
    off += ticketLen;
  }

  // 11. Header.
  uint8_t hdrXor = 0;
  if (!encrypted) {
    if (!hdr.IsInitialized()) {
      if (trace1) RpcTrace("hdr serialize failed\n");
      return -3;
    }
    hdr.SerializeWithCachedSizesToArray(buf + off);
    // Covers only a header sent in the clear; an encrypted one leaves the value 0. The message
    // checksum works the same way.
    hdrXor = ComputeXor(buf + off, static_cast<int64_t>(hdrLen));
  } else {
    // The fixed size relies on the size check above having refused a longer header.
    uint8_t plain[kMaxPlainHdr];
    hdr.SerializeWithCachedSizesToArray(plain);
    int n = 0;
    int rc = rpcframe::EncryptPart(key, plain, static_cast<int>(hdrLen), buf + off,
                                   static_cast<int>(hdrWire), &n);
    // Wiped before the result is looked at, so the failure path is covered too: the plain header
    // may hold session keys.
    SecureWipe(plain, sizeof plain);
    if (rc != 0) {
      if (trace1) RpcTrace("Encryption of hdr failed\n");
      return -rc;
    }
  }
  off += hdrWire;

  // 12. Message.
  uint8_t msgXor = 0;
  struct iovec msgVec = {nullptr, 0};
  int firstData = 0;
  switch (src) {
    case MsgSource::None:
      break;
    case MsgSource::Serialized:
      msgVec = {const_cast<int8_t*>(serializedMsg), plainLen};
      msgXor = ComputeXor(serializedMsg, static_cast<int64_t>(plainLen));
      break;
    case MsgSource::SingleBuffer:
      // Makes the data loop in step 14 skip this vector, which would otherwise be sent twice.
      firstData = 1;
      if (!msgEncrypted) {
        msgVec = inIov[0];
        msgXor = ComputeXor(inIov[0].iov_base, static_cast<int64_t>(plainLen));
      } else {
        int n = 0;
        int rc = rpcframe::EncryptPart(key, static_cast<const uint8_t*>(inIov[0].iov_base),
                                       static_cast<int>(plainLen), buf + off,
                                       static_cast<int>(msgWire), &n);
        if (rc != 0) {
          if (trace1) RpcTrace("Encryption of msg failed\n");
          return -rc;
        }
      }
      break;
    case MsgSource::Object:
      // The cached-size serializer does not check for missing required fields itself, so the
      // message is refused here.
      if (!msg->IsInitialized()) {
        if (trace1) {
          if (encrypted && plainMsg) {
            RpcTrace("rpcbinding (%d): body serialize failed, msglen %d - RPC to "
                     "%d.%d.%d.%d:%d program %d, procedure %d\n",
                     2058, static_cast<int>(plainLen), QORV_IP4(peerIp), port_, programId,
                     procedureId);
          } else {
            RpcTrace("rpcbinding: body serialize failed, msglen %d - RPC to %d.%d.%d.%d:%d "
                     "program %d, procedure %d\n",
                     static_cast<int>(plainLen), QORV_IP4(peerIp), port_, programId,
                     procedureId);
          }
        }
        return -7;
      }
      if (!msgEncrypted) {
        msg->SerializeWithCachedSizesToArray(buf + off);
        msgXor = ComputeXor(buf + off, static_cast<int64_t>(plainLen));
      } else {
        // Never encrypted in place over its source: the plain bytes go to scratch space,
        // which is wiped before it is given back.
        ScratchSpace* s = AllocScratchSpace(static_cast<int>(plainLen), serverId_);
        msg->SerializeWithCachedSizesToArray(s->buf);
        int n = 0;
        int rc = rpcframe::EncryptPart(key, s->buf, static_cast<int>(plainLen), buf + off,
                                       static_cast<int>(msgWire), &n);
        SecureWipe(s->buf, plainLen);
        // Given back before the result is tested, so a failed encryption does not leak the scratch
        // space.
        ReleaseScratchSpace(s, serverId_);
        if (rc != 0) {
          if (trace1) RpcTrace("Encryption of msg failed\n");
          return -rc;
        }
      }
      break;
  }
  // From here off equals headLen, the exact length of the first out-iovec.
  if (msgInHead) off += msgWire;

  // 13. Prefix.
  const uint64_t totalLen = rpcframe::TotalLen(secure, ticketLen, hdrWire, msgWire,
                                               static_cast<uint64_t>(dataLen));
  if (rs->TraceAbove(2)) {
    RpcTrace("Peer %d.%d.%d.%d:%d program %d, procedure %d flags %u msgxor %u \n",
             QORV_IP4(peerIp), port_, programId, procedureId, flags, msgXor);
  }
  // The prefix comes first in the buffer but is written last, since its checksums are known only
  // once header and message are in place.
  rpcframe::Prefix p;
  p.totalLen = static_cast<uint32_t>(totalLen);
  p.encrypted = encrypted;
  p.ticketLen = static_cast<uint32_t>(ticketLen);
  p.hdrLen = static_cast<uint32_t>(hdrWire);
  p.msgLen = static_cast<uint32_t>(msgWire);
  p.hdrXor = hdrXor;
  p.msgXor = msgXor;
  rpcframe::EncodePrefix(p, secure, buf);
  wa->totalLen = p.totalLen;
  // The total in the prefix is four less than what is transmitted: a total of 1000 means 1004
  // bytes to send.
  wa->lenToXmit = static_cast<int64_t>(totalLen) + 4;
  if (rs->TraceAbove(4)) {
    RpcTrace("-->totalLen %d, ticketLen %d, hdrLen %d, reqLen %d, callid:%lld, seq:%lld\n",
             static_cast<int>(totalLen), static_cast<int>(ticketLen), static_cast<int>(hdrWire),
             static_cast<int>(msgWire), static_cast<long long>(callId),
             static_cast<long long>(sequenceId));
  }

  // 14. Vectors and send groups: the head (and a message sent in place) first; then the data,
  // whole pages of a request through the pipe when zero-copy is on.
  wa->StartOutIovs();
  wa->AppendOutIov({buf, off}, false);
  if (msgVec.iov_base != nullptr || msgVec.iov_len != 0) wa->AppendOutIov(msgVec, false);
  // Taken after the head and any in-place message, so it is the index of the first data vector.
  wa->inIovecStart = wa->outIovLen;
  wa->inIovDataLen = dataLen;
  wa->inIovecPresent = iovlen != 0;
  wa->sendfileHdrSent_ = false;
  // The threshold looks at data only; a lone buffer sent as the message has already been
  // subtracted.
  const bool splice = doVmSplice && isRequest && !IsAnon() &&
                     static_cast<uint64_t>(dataLen) >= rs->spliceMinBytes_;
  for (int i = firstData; i < iovlen; ++i) {
    if (!splice) {
      wa->AppendOutIov(inIov[i], false);
      continue;
    }
    struct iovec parts[3];
    int n = SplitVec(inIov[i].iov_base, inIov[i].iov_len, parts);
    // Each part is judged by itself, so only whole pages are marked for the pipe and uneven pieces
    // go out the ordinary way.
    for (int k = 0; k < n; ++k) wa->AppendOutIov(parts[k], Spliceable(parts[k]));
  }
  wa->SaveOutIovs();
  return wa->lenToXmit;
}

}  // namespace qorv::fs
