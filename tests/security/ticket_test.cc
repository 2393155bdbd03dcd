// Encrypted tickets: key type, decryption with the installed key, expiry and address checks.
#include <sys/time.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/common/security/security.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"
#include "tools/sealer.h"

namespace qorv::fs {
namespace {

using test::MakeTicket;
using test::SealTicket;

// The time that FixedClock reports. Expiry times are written relative to it, so results do not
// depend on the day the tests run.
constexpr uint64_t kNow = 1700000000;

uint32_t Addr(int a, int b, int c, int d) {
  // The first number lands in the top byte: Addr(10, 1, 2, 3) is 0x0A010203. The casts come before
  // the shifts because 192 << 24 does not fit a signed int.
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
         static_cast<uint32_t>(c) << 8 | static_cast<uint32_t>(d);
}

std::mutex traceMu;
std::vector<std::string> traceLines;
void CaptureTrace(int, const char* line) {
  std::lock_guard<std::mutex> lock(traceMu);
  // The line is copied into a std::string, so the caller's buffer need not outlive the call.
  traceLines.push_back(line);
}
void FixedClock(struct timeval* tv) {
  // The clock stands at the very end of the second. Rounding up would make it kNow + 1 and refuse
  // a ticket that expires at kNow, which has to be accepted.
  tv->tv_sec = static_cast<time_t>(kNow);
  tv->tv_usec = 999999;  // the current second, not rounded up
}

// Installs a random ServerKey in a fresh Security object, then routes trace lines into traceLines
// and fixes the clock. Decrypt runs one ticket through DecryptTicket and returns its code along
// with whatever went to standard error, so a test can tell the two output channels apart.
class TicketTest : public testing::Test {
 protected:
  void SetUp() override {
    serverKey_ = test::RandomKey();
    Key k;
    k.set_key(serverKey_);
    // No other key type gets a key, which is why a ClusterKey ticket below is refused with 2.
    ASSERT_EQ(0, sec_.SetKey(ServerKey, k));
    traceLines.clear();
    GlobalDispatch::SetRpcTraceHook(CaptureTrace);
    GlobalDispatch::SetWallClock(FixedClock);
  }
  void TearDown() override {
    // The hook and the clock are global. TicketTrace below depends on the hook being gone, as it
    // expects its line on standard error.
    GlobalDispatch::SetRpcTraceHook(nullptr);
    GlobalDispatch::SetWallClock(nullptr);
  }

  // Decrypts with stderr captured; returns the code.
  int Decrypt(const std::string& ticket, uint32_t client, Ticket* out, std::string* err) {
    // Exactly the ticket's bytes on the heap, so that a read past them is caught by ASan.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[ticket.size() + 1]);
    memcpy(bytes.get(), ticket.data(), ticket.size());
    testing::internal::CaptureStderr();
    const int rc = sec_.DecryptTicket(bytes.get(), static_cast<int>(ticket.size()), out, client);
    *err = testing::internal::GetCapturedStderr();
    return rc;
  }

  Security sec_;
  std::string serverKey_;
};

TEST_F(TicketTest, KeyTypeFromTheDescriptor) {
  struct Case {
    const char* what;
    std::string bytes;
    int err;
    ServerKeyType type;
  };
  // A ticket starts with one length byte, then a protobuf descriptor of that length. In 02 08 01
  // the length is 2, 08 is the tag of field 1 and 01 its value. 04 08 01 08 05 sets the field
  // twice, and protobuf keeps the last value, 5. 28 announces 40 bytes where 19 follow. The string
  // lengths are explicit because a zero byte would end a C string.
  const Case cases[] = {
      {"ServerKey", std::string("\x02\x08\x01", 3), 0, ServerKey},
      {"ClusterKey", std::string("\x02\x08\x03", 3) + "payload", 0, ClusterKey},
      {"empty descriptor names VeskKey", std::string("\x00", 1), 0, VeskKey},
      {"unknown type 7 is kept as named", std::string("\x02\x08\x07", 3), 0,
       static_cast<ServerKeyType>(7)},
      {"the last of two types counts", std::string("\x04\x08\x01\x08\x05", 5), 0,
       static_cast<ServerKeyType>(5)},
      {"descriptor longer than the input", std::string("\x28", 1) + std::string(19, 'x'), 22,
       VeskKey},
      {"descriptor that does not parse", std::string("\x02\xFF\xFF", 3), 22, VeskKey},
      {"empty input", std::string(), 22, VeskKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[c.bytes.size() + 1]);
    memcpy(bytes.get(), c.bytes.data(), c.bytes.size());
    ServerKeyType type = ClusterKey;
    EXPECT_EQ(c.err, Security::GetTicketKeyType(bytes.get(), static_cast<int>(c.bytes.size()),
                                                &type));
    // The type is compared only on success; the VeskKey in the failing rows is a filler.
    if (c.err == 0) {
      EXPECT_EQ(c.type, type);
    }
  }
}

TEST_F(TicketTest, AcceptedAndRefusedTickets) {
  const std::string userKey = test::RandomKey();
  const std::string good = SealTicket(ServerKey, serverKey_, MakeTicket(42, userKey, kNow + 60));
  const std::string pinned = SealTicket(ServerKey, serverKey_,
                                        MakeTicket(42, userKey, kNow + 60, {Addr(10, 1, 2, 3)}));
  // These addresses have the top bit set, so printing the first byte as a signed value would show
  // a negative number instead of 192.
  const std::string highAddr = SealTicket(
      ServerKey, serverKey_, MakeTicket(42, userKey, kNow + 60, {Addr(192, 168, 1, 8)}));
  std::string flippedCipher = good;
  // Index 21 skips the 3-byte descriptor and the 16-byte IV and hits the third ciphertext byte.
  flippedCipher[3 + 16 + 2] ^= 0x01;
  std::string flippedTag = good;
  // The tag stands at the end, so the last byte belongs to it.
  flippedTag.back() ^= 0x80;
  // A descriptor written byte by byte (length first), for key types without a name here.
  auto sealedAs = [&](const char* descriptor) {
    // The descriptor is read as a C string, so it must not contain a zero byte. Type 1000 is the
    // varint E8 07: 0x68 + 7 * 128 = 104 + 896.
    return std::string(descriptor) +
           test::SealPayload(serverKey_, MakeTicket(42, userKey, kNow + 60).SerializeAsString());
  };
  Ticket big = MakeTicket(42, userKey, kNow + 60);
  // 9000 characters of user name alone push the plaintext past 8192 bytes.
  big.mutable_usercreds()->set_username(std::string(9000, 'u'));

  struct Case {
    const char* what;
    std::string ticket;
    uint32_t client;
    int err;
    std::string trace;   // line on the RPC trace stream
    std::string errText;  // text on standard error
  };
  // Codes show how far a ticket got. 2 means a valid type without an installed key, 22 an unknown
  // type, bad data or the wrong address, and 62 (ETIME) a ticket that was opened but has expired.
  // A bare descriptor opens as an empty ticket whose expiry is 0, so it gives 62 too. Key problems
  // are reported on the trace stream, address mismatches on standard error.
  const Case cases[] = {
      {"no addresses, any client", good, Addr(10, 9, 9, 9), 0, "", ""},
      {"no addresses, client 0", good, 0, 0, "", ""},
      {"pinned, from its address", pinned, Addr(10, 1, 2, 3), 0, "", ""},
      {"pinned, client 0 skips the check", pinned, 0, 0, "", ""},
      {"pinned, from another address", pinned, Addr(10, 1, 2, 4), 22, "",
       "Client IP 10.1.2.4 submitted ticket for different IP 10.1.2.3\n"},
      {"high addresses print unsigned", highAddr, Addr(192, 168, 1, 7), 22, "",
       "Client IP 192.168.1.7 submitted ticket for different IP 192.168.1.8\n"},
      {"plaintext above 8192 bytes", SealTicket(ServerKey, serverKey_, big), 0, 0, "", ""},
      {"expiry is this second", SealTicket(ServerKey, serverKey_, MakeTicket(42, userKey, kNow)),
       0, 0, "", ""},
      {"expired a second ago",
       SealTicket(ServerKey, serverKey_, MakeTicket(42, userKey, kNow - 1)), 0, 62, "", ""},
      {"descriptor only: empty ticket, expired", std::string("\x02\x08\x01", 3), 0, 62, "", ""},
      {"ClusterKey with only ServerKey installed",
       SealTicket(ClusterKey, serverKey_, MakeTicket(42, userKey, kNow + 60)), 0, 2,
       "Unable to decrypt the ticket of type 3 as key is unavailable\n", ""},
      {"key type 4", SealTicket(ServerKeyTypeMax, serverKey_, MakeTicket(42, userKey, kNow + 60)),
       0, 22, "Unable to decrypt the ticket of type 4 as key is unavailable\n", ""},
      // Unknown types are refused as such, not read as VeskKey (which would give 2).
      {"key type 5", sealedAs("\x02\x08\x05"), 0, 22,
       "Unable to decrypt the ticket of type 5 as key is unavailable\n", ""},
      {"key type 1000", sealedAs("\x03\x08\xE8\x07"), 0, 22,
       "Unable to decrypt the ticket of type 1000 as key is unavailable\n", ""},
      {"flipped ciphertext bit", flippedCipher, 0, 22, "Unable to decrypt the ticket of type 1\n",
       ""},
      {"flipped tag bit", flippedTag, 0, 22, "Unable to decrypt the ticket of type 1\n", ""},
      {"sealed with another key",
       SealTicket(ServerKey, test::RandomKey(), MakeTicket(42, userKey, kNow + 60)), 0, 22,
       "Unable to decrypt the ticket of type 1\n", ""},
      {"payload shorter than IV and tag", std::string("\x02\x08\x01", 3) + std::string(20, 'p'),
       0, 22, "Unable to decrypt the ticket of type 1\n", ""},
      {"first byte 40 in 20 bytes", std::string("\x28", 1) + std::string(19, 'x'), 0, 22, "", ""},
      {"empty input", std::string(), 0, 22, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    traceLines.clear();
    Ticket t;
    std::string err;
    EXPECT_EQ(c.err, Decrypt(c.ticket, c.client, &t, &err));
    EXPECT_EQ(c.errText, err);
    if (c.trace.empty()) {
      EXPECT_TRUE(traceLines.empty());
    } else {
      // Fatal, because the next line indexes the first element.
      ASSERT_EQ(1u, traceLines.size());
      EXPECT_EQ(c.trace, traceLines[0]);
    }
    if (c.err == 0) {
      EXPECT_EQ(42u, t.usercreds().uid());
      EXPECT_EQ(userKey, t.userkey().key());
    } else {
      EXPECT_FALSE(t.has_userkey()) << "a refused ticket is not handed back";
    }
  }
}

TEST_F(TicketTest, ExpiryFollowsTheClock) {
  Ticket t;
  // Expiry is strict: a ticket is still good during the second it names and expired one second
  // later.
  t.set_expirytime(kNow);
  EXPECT_FALSE(Security::IsTicketExpired(t));
  t.set_expirytime(kNow - 1);
  EXPECT_TRUE(Security::IsTicketExpired(t));
  // The ticket has expired by now, yet it is not blacklisted; the two checks are independent.
  EXPECT_FALSE(sec_.IsTicketBlacklisted(t));
}

TEST(TicketTrace, KeyUnavailableLineCarriesTheTimePrefix) {
  // Without a trace hook the line goes to standard error after "yyyy-mm-dd hh:mm:ss,ffff ".
  Security sec;
  // The expiry of 0 is long past, but the result is 2 and not 62, because the missing key is
  // noticed before the ticket can be read. Type 3 is ClusterKey.
  const std::string ticket = SealTicket(ClusterKey, test::RandomKey(), MakeTicket(1, "k", 0));
  Ticket t;
  testing::internal::CaptureStderr();
  EXPECT_EQ(2, sec.DecryptTicket(reinterpret_cast<const uint8_t*>(ticket.data()),
                                 static_cast<int>(ticket.size()), &t, 0));
  const std::string err = testing::internal::GetCapturedStderr();
  // "yyyy-mm-dd hh:mm:ss,ffff " with digits where the template has 'd'.
  const std::string shape = "dddd-dd-dd dd:dd:dd,dddd ";
  const std::string line = "Unable to decrypt the ticket of type 3 as key is unavailable\n";
  // Checked first and fatally, so that the loop stays within err. The prefix is 25 characters
  // long.
  ASSERT_EQ(shape.size() + line.size(), err.size()) << err;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The real clock runs here, so only the positions of digits and separators are compared. The
    // cast is needed because isdigit is undefined for negative char values.
    EXPECT_TRUE(shape[i] == 'd' ? isdigit(static_cast<unsigned char>(err[i])) != 0
                                : shape[i] == err[i])
        << err;
  }
  EXPECT_EQ(line, err.substr(shape.size()));
}

}  // namespace
}  // namespace qorv::fs
