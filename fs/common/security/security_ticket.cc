// Encrypted tickets: n (1 byte) | TicketDescriptor (n bytes) | IV | ciphertext | tag.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "fs/common/security/crypto_gcm.h"
#include "fs/common/security/secure_wipe.h"
#include "fs/common/security/security.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"

namespace qorv::fs {

namespace {

// Plaintexts up to this size are decrypted without a heap allocation.
constexpr int kStackPlainSize = 8192;

__attribute__((format(printf, 1, 2))) void TicketTrace(const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  GlobalDispatch::RpcTraceLine(line);
}

// Wipes and clears a ticket that is not handed back.
int RefuseTicket(Ticket* t, int err) {
  if (t->has_userkey()) WipeKey(t->mutable_userkey());
  t->Clear();
  return err;
}

// Most significant byte first, each as 0 to 255.
struct Dotted {
  explicit Dotted(uint32_t a) {
    snprintf(text, sizeof(text), "%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF,
             (a >> 8) & 0xFF, a & 0xFF);
  }
  char text[16];
};

// The key type the descriptor names, as sent. The generated parser keeps a value it has no
// name for aside and reports the default, VeskKey; a ticket of an unknown type must be
// refused as such, never taken for one sealed with another key. REQUIRES: the bytes parse.
int NamedKeyType(const uint8_t* desc, int n) {
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(desc, n);
  int type = VeskKey;
  constexpr uint32_t kKeyTypeTag = (1 << 3) | WireFormatLite::WIRETYPE_VARINT;
  for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    if (tag == kKeyTypeTag) {
      uint64_t v = 0;
      if (!in.ReadVarint64(&v)) break;
      type = static_cast<int32_t>(v);  // an enum travels as int32, the last one counts
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      break;
    }
  }
  return type;
}

}  // namespace

int Security::GetTicketKeyType(const uint8_t* ticket, int ticketLen, ServerKeyType* keyType) {
  if (ticket == nullptr || ticketLen <= 0) return 22;
  const int n = ticket[0];
  if (1 + n > ticketLen) return 22;
  TicketDescriptor desc;
  if (!desc.ParseFromArray(ticket + 1, n)) return 22;
  *keyType = static_cast<ServerKeyType>(NamedKeyType(ticket + 1, n));
  return 0;
}

int Security::DecryptTicket(const uint8_t* ticket, int ticketLen, Ticket* out,
                            uint32_t clientAddr) {
  ServerKeyType type = VeskKey;
  int err = GetTicketKeyType(ticket, ticketLen, &type);
  if (err != 0) return RefuseTicket(out, err);

  // A copy taken under the lock: a concurrent SetKey never changes the key mid-ticket.
  Key key;
  KeyWiper wipeKey(&key);
  err = GetKey(type, &key);
  if (err != 0) {
    TicketTrace("Unable to decrypt the ticket of type %d as key is unavailable\n", type);
    return RefuseTicket(out, err);
  }

  const int offset = 1 + ticket[0];
  const int payloadLen = ticketLen - offset;
  const int plainRoom = payloadLen > CryptoGCM::kOverhead ? payloadLen - CryptoGCM::kOverhead : 0;
  uint8_t stackPlain[kStackPlainSize];
  std::unique_ptr<uint8_t[]> heapPlain;
  uint8_t* plain = stackPlain;
  int bufLen = kStackPlainSize;
  if (plainRoom > kStackPlainSize) {
    heapPlain.reset(new uint8_t[plainRoom]);
    plain = heapPlain.get();
    bufLen = plainRoom;
  }
  int plainLen = 0;
  err = Decrypt(&key, ticket + offset, payloadLen, plain, bufLen, &plainLen);
  if (err != 0) {
    TicketTrace("Unable to decrypt the ticket of type %d\n", type);
    return RefuseTicket(out, err);
  }
  const bool parsed = out->ParseFromArray(plain, plainLen);
  SecureWipe(plain, static_cast<size_t>(plainLen));
  if (!parsed) return RefuseTicket(out, 22);

  if (IsTicketExpired(*out)) return RefuseTicket(out, 62);
  if (IsTicketBlacklisted(*out)) return RefuseTicket(out, 22);
  if (out->ips_size() > 0 && clientAddr != 0) {
    bool match = false;
    for (int32_t ip : out->ips()) match = match || static_cast<uint32_t>(ip) == clientAddr;
    if (!match) {
      fprintf(stderr, "Client IP %s submitted ticket for different IP %s\n",
              Dotted(clientAddr).text, Dotted(static_cast<uint32_t>(out->ips(0))).text);
      return RefuseTicket(out, 22);
    }
  }
  return 0;
}

bool Security::IsTicketExpired(const Ticket& ticket) {
  return ticket.expirytime() < GlobalDispatch::CurrentTimeMillis() / 1000;
}

bool Security::IsTicketBlacklisted(const Ticket& ticket) const {
  const int server = GlobalDispatch::RpcServerIndexOf(GlobalDispatch::GetMyQid());
  if (server < 0) return false;
  return aeHashTable_[server].Contains(ticket.usercreds().uid());
}

}  // namespace qorv::fs
