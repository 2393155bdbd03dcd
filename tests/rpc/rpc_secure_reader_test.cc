// The reader's checks on encrypted frames of a known secure connection: header and message
// decrypted with the session key (and the one retry with the next key, which rotates the
// keys), parts too short to be a payload, replayed requests, and announced next keys. The
// frames are sealed here with OpenSSL's AES-256-GCM.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/common/security/security.h"
#include "fs/rpc/rpc_keys.h"
#include "fs/rpc/rpc_types.h"
#include "rpc/rpc_test_util.h"
#include "tools/sealer.h"

namespace qorv::fs {
namespace {

using test::Ip;

// Builds each frame in memory and calls the server's checks directly, so no bytes pass through a
// socket. Seal encrypts a part, Frame lays the parts out in a fresh call context, and
// ValidateRpcHeader has to succeed before the test moves msg past the header and calls
// ValidateRequest, or looks up the connection and calls IsReplayAttack. The fixture's binding b_
// holds the keys and connection state these checks read and change, so the order of frames within
// a test decides its results.
std::string Seal(const std::string& key, const std::string& plain) {
  uint8_t iv[16];
  RAND_bytes(iv, sizeof iv);
  // The layout is IV (16 bytes), ciphertext, tag (16 bytes). A sealed part is thus 32 bytes longer
  // than its plaintext: 7 bytes become 39, and nothing shorter than 32 can be a sealed part.
  std::string out(reinterpret_cast<char*>(iv), 16);
  std::string ct(plain.size(), '\0');
  uint8_t tag[16];
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  // The IV length has to be set after the cipher is chosen and before the IV is passed, which is
  // why there are two init calls. GCM otherwise assumes 12 bytes and would ignore the last four.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, reinterpret_cast<const uint8_t*>(key.data()), iv);
  int n = 0;
  EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(ct.data()), &n,
                    reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()));
  // GCM gives as many ciphertext bytes as plaintext, so this call adds none to ct. It completes
  // the tag and must come before the tag is fetched.
  EVP_EncryptFinal_ex(c, nullptr, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(c);
  return out + ct + std::string(reinterpret_cast<char*>(tag), 16);
}

// Gives a 32-byte key of one repeated character, equal to the std::string(32, fill) that tests
// seal with. The caller gets a heap object; the tests store it in a binding's key field and do not
// delete it.
Key* MakeKey(char fill) {
  auto* k = new Key();
  k->set_key(std::string(32, fill));
  return k;
}

// Sets up a server that neither listens nor runs its threads, plus one secure binding with a
// single attached connection. The checks therefore run on the test's own thread, and nothing
// changes the binding concurrently.
class RpcSecureReader : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before MakeServer, because server set-up reads the host's addresses from this
    // list.
    test::UseInterfaces({{"lo", Ip(127, 0, 0, 1)}});
    server_ = test::MakeServer(2, false, false);
    // MakeServer leaves the calling thread on queue 0. The test stands in for the RPC thread, so
    // it moves to the RPC queue of the new instance.
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_Rpc, server_.iid);
    uint32_t ip = Ip(10, 0, 0, 7);
    // The second bool after ServerKey asks for a secure binding; EncryptionMustFitTheBinding
    // passes false there to get a plain one.
    b_ = RpcBinding::GetBindingTo(1, &ip, 5660, 9998, 0, false, nullptr, ServerKey, false, true,
                                  0, 0, 0);
    ASSERT_TRUE(b_->secure_);
    // No peer exists, so the state and the session key are set by hand in place of a handshake.
    b_->SetState(RpcBinding::Connected);
    sock_ = Attach(&b_->Slot(0));
    b_->sessionKey_ = MakeKey('1');
  }
  void TearDown() override {
    for (int s : socks_) close(s);
    if (ctx_ != nullptr) ctx_->Free();
  }
  // Makes a socket stand for an established connection. It is not connected to anything: the
  // checks need its descriptor to find the connection in the socket table. sock_ is set before the
  // table call, which receives nothing but the connection.
  int Attach(RpcBindingConnection* c) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    socks_.push_back(s);
    c->sock_ = s;
    c->connectState_ = RpcBinding::Connected;
    RpcBinding::AddConnectionToSocketTab(c);
    return s;
  }
  // A context holding an encrypted frame read from sock: header bytes then message bytes.
  RpcCallContext* Frame(int sock, const std::string& hdr, const std::string& msg) {
    // The fixture owns one context at a time. A pointer returned by an earlier Frame or Header
    // call is dead after the next one, so tests must finish with it first.
    if (ctx_ != nullptr) ctx_->Free();
    ctx_ = RpcCallContext::Alloc(server_.iid, 0);
    ctx_->Reset(server_.iid, 0, sock);
    ctx_->isSecure = true;
    ctx_->fromSecureConnection = true;
    bytes_ = hdr + msg;
    // The whole frame must fit in tmpArea. The largest one here has a 400-byte message, which
    // seals to 432 bytes, plus its sealed header.
    std::memcpy(ctx_->tmpArea, bytes_.data(), bytes_.size());
    // msg starts at the header, where ValidateRpcHeader expects it. Both lengths below are wire
    // lengths and so include the 32 bytes that sealing adds.
    ctx_->msg = ctx_->tmpArea;
    ctx_->hdrLen = static_cast<uint16_t>(hdr.size());
    ctx_->msgLen = static_cast<uint32_t>(msg.size());
    return ctx_;
  }
  // Runs the header check alone on a frame without a message. The context stays in ctx_ for the
  // test to inspect.
  bool Header(int sock, const std::string& key, const RpcHeader& h) {
    RpcCallContext* c = Frame(sock, Seal(key, test::Serialized(h)), "");
    return server_.rs->ValidateRpcHeader(c, sock);
  }
  // Program, procedure and call id are fixed, since the tests vary the connection id and sequence
  // number. Leaving connid out, as the replay test does through RequestHeader, makes a header
  // without one.
  static RpcHeader Request(uint32_t connid, uint64_t seq) {
    RpcHeader h = test::RequestHeader(28, 5, 9, seq);
    h.set_connid(connid);
    return h;
  }

  test::TestServer server_;
  RpcBinding* b_ = nullptr;
  int sock_ = -1;
  std::vector<int> socks_;
  RpcCallContext* ctx_ = nullptr;
  std::string bytes_;
};

TEST_F(RpcSecureReader, HeaderDecryptsWithTheSessionKeyOrClosesTheConnection) {
  const std::string k1(32, '1');
  ASSERT_TRUE(Header(sock_, k1, Request(5, 1)));
  EXPECT_EQ(ctx_->hdr.callid(), 9u);
  EXPECT_TRUE(ctx_->knowsSessionKey);
  EXPECT_FALSE(ctx_->authnFailure);

  std::string sealed = Seal(k1, test::Serialized(Request(5, 1)));
  // Byte 20 lies behind the 16-byte IV, in the ciphertext. Flipping one bit there makes the tag
  // check fail although the key is right.
  sealed[20] ^= 1;
  RpcCallContext* c = Frame(sock_, sealed, "");
  EXPECT_FALSE(server_.rs->ValidateRpcHeader(c, sock_)) << "tampered header";
  EXPECT_FALSE(c->authnFailure) << "closes, does not reject";

  // This header decrypts correctly; it is the version, 2 instead of the 1 that RequestHeader sets,
  // that gets it refused.
  RpcHeader v2 = Request(5, 1);
  v2.set_version(2);
  EXPECT_FALSE(Header(sock_, k1, v2));
  c = Frame(sock_, std::string(20, 'x'), "");
  EXPECT_FALSE(server_.rs->ValidateRpcHeader(c, sock_)) << "20 bytes cannot be a payload";
  EXPECT_FALSE(Header(sock_, std::string(32, '9'), Request(5, 1)));
  EXPECT_EQ(b_->keyNum_, 0u) << "an unknown key rotates nothing";
}

TEST_F(RpcSecureReader, AFrameUnderTheNextKeyRotatesTheKeys) {
  // Both pointers are saved first because rotation moves the key objects between the fields: '1'
  // goes from session to previous, '2' from next to session, and keyNum_ from 0 to 1.
  Key* k1 = b_->sessionKey_;
  b_->nextSessionKey_ = MakeKey('2');
  Key* k2 = b_->nextSessionKey_;
  ASSERT_TRUE(Header(sock_, std::string(32, '2'), Request(5, 1)));
  EXPECT_EQ(b_->sessionKey_, k2);
  EXPECT_EQ(b_->prevSessionKey_, k1);
  EXPECT_EQ(b_->nextSessionKey_, nullptr);
  EXPECT_EQ(b_->keyNum_, 1u);
  // The previous key still opens frames that were in flight.
  EXPECT_TRUE(Header(sock_, std::string(32, '1'), Request(5, 2)));
  // Opening a frame with the previous key is not a rotation, so a late frame cannot bring the old
  // key back as the current one.
  EXPECT_EQ(b_->sessionKey_, k2);
}

TEST_F(RpcSecureReader, MessageDecryptsOrIsRefused) {
  const std::string k1(32, '1');
  const std::string plain = "the request message";
  RpcCallContext* c = Frame(sock_, Seal(k1, test::Serialized(Request(5, 1))), Seal(k1, plain));
  ASSERT_TRUE(server_.rs->ValidateRpcHeader(c, sock_));
  // ValidateRequest expects msg at the message, so the test steps over the sealed header itself.
  c->msg += c->hdrLen;
  ASSERT_TRUE(server_.rs->ValidateRequest(c, sock_, 9998));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c->decryptedMsg), c->decryptedMsgLen), plain);

  const std::string large(400, 'L');
  // Connection id 5 and sequence 1 are repeated in every frame of this test. That is accepted
  // because neither validation call looks for replays; IsReplayAttack does.
  c = Frame(sock_, Seal(k1, test::Serialized(Request(5, 1))), Seal(k1, large));
  ASSERT_TRUE(server_.rs->ValidateRpcHeader(c, sock_));
  c->msg += c->hdrLen;
  ASSERT_TRUE(server_.rs->ValidateRequest(c, sock_, 9998));
  // A plaintext of 400 bytes is put in a buffer of its own, which this flag marks for release.
  EXPECT_TRUE(c->mustFreeDecryptedMsg);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c->decryptedMsg), c->decryptedMsgLen), large);

  c = Frame(sock_, Seal(k1, test::Serialized(Request(5, 1))), std::string(20, 'x'));
  ASSERT_TRUE(server_.rs->ValidateRpcHeader(c, sock_));
  c->msg += c->hdrLen;
  EXPECT_FALSE(server_.rs->ValidateRequest(c, sock_, 9998)) << "encrypted part below 32 bytes";

  // Length zero is exempt from the 32-byte minimum that refused the frame before it.
  c = Frame(sock_, Seal(k1, test::Serialized(Request(5, 1))), "");
  ASSERT_TRUE(server_.rs->ValidateRpcHeader(c, sock_));
  c->msg += c->hdrLen;
  ASSERT_TRUE(server_.rs->ValidateRequest(c, sock_, 9998));
  EXPECT_EQ(c->decryptedMsgLen, 0u) << "an encrypted empty message is empty on the wire";
}

TEST_F(RpcSecureReader, ReplayedRequestsAreRefused) {
  const std::string k1(32, '1');
  // Sends one request through the header check and then asks for the replay verdict. conn has to
  // be filled in between, since the sequence and id history belongs to the connection. An accepted
  // request changes that history, so the calls below build on one another.
  auto replay = [&](int sock, uint32_t connid, uint64_t seq) {
    EXPECT_TRUE(Header(sock, k1, Request(connid, seq)));
    ctx_->conn = RpcBinding::LookupConnection(server_.iid, 0, sock);
    return server_.rs->IsReplayAttack(ctx_);
  };
  EXPECT_FALSE(replay(sock_, 5, 1));
  EXPECT_TRUE(replay(sock_, 5, 1)) << "same sequence number again";
  EXPECT_FALSE(replay(sock_, 5, 2));
  // Sequence 3 would be fresh here, so the refusal comes from the id alone: the connection is
  // already tied to 5.
  EXPECT_TRUE(replay(sock_, 6, 3)) << "another connection id on a known connection";
  // A second connection of the binding presenting the first one's id.
  uint32_t ip2[2] = {Ip(10, 0, 0, 7), Ip(10, 0, 0, 8)};
  // One of the two addresses is already bound, so the existing binding is returned, now with a
  // second slot to attach.
  ASSERT_EQ(RpcBinding::GetBindingTo(2, ip2, 5660, 9998, 0, false, nullptr, ServerKey, false,
                                     true, 0, 0, 0),
            b_);
  int second = Attach(&b_->Slot(1));
  EXPECT_TRUE(replay(second, 5, 1));
  // Sequence 1 was already used on the first connection but is accepted here, so sequence numbers
  // are tracked per connection and not per binding.
  EXPECT_FALSE(replay(second, 8, 1));
  RpcHeader noId = test::RequestHeader(28, 5, 9, 4);
  EXPECT_TRUE(Header(sock_, k1, noId));
  ctx_->conn = RpcBinding::LookupConnection(server_.iid, 0, sock_);
  EXPECT_TRUE(server_.rs->IsReplayAttack(ctx_)) << "no connection id";
  // As a request, id 5 with sequence 1 would be refused.
  RpcHeader reply = Request(5, 1);
  reply.set_request(false);
  EXPECT_TRUE(Header(sock_, k1, reply));
  EXPECT_FALSE(server_.rs->IsReplayAttack(ctx_)) << "replies are matched to calls instead";
}

// A connection's first frame carries the ticket, sealed with this process's server key; its
// header and message are sealed with the user key inside the ticket.
TEST_F(RpcSecureReader, TicketedFrames) {
  const std::string serverKey(32, 'S');
  const std::string userKey(32, 'U');
  Key sk;
  sk.set_key(serverKey);
  // The server key is held by a process-wide instance and must be in place before the first
  // ticketed header is checked.
  ASSERT_EQ(Security::GetSecurityInstance()->SetKey(ServerKey, sk), 0);
  const std::string ticket =
      test::SealTicket(ServerKey, serverKey, test::MakeTicket(1000, userKey, 4000000000ull));
  auto ticketed = [&](const std::string& t, const std::string& hkey, const RpcHeader& h,
                      const std::string& msg) {
    // Frame counts the ticket as part of the header. With a ticket of T bytes and a sealed header
    // of H it sets hdrLen to T + H, and the lines below split that into ticketLen T and hdrLen H.
    RpcCallContext* c = Frame(sock_, t + Seal(hkey, test::Serialized(h)), msg);
    c->ticketLen = static_cast<uint16_t>(t.size());
    c->hdrLen = static_cast<uint16_t>(c->hdrLen - t.size());
    return c;
  };

  RpcHeader h = Request(5, 1);
  RpcCallContext* c = ticketed(ticket, userKey, h, "");
  ASSERT_TRUE(server_.rs->ValidateRpcHeader(c, sock_));
  EXPECT_EQ(c->keyType, ServerKey);
  ASSERT_NE(c->ticket, nullptr);
  EXPECT_EQ(c->ticket->usercreds().uid(), 1000u);
  // The header was opened with the user key from the ticket, which says nothing about whether the
  // sender holds the binding's session key.
  EXPECT_FALSE(c->knowsSessionKey);

  // What cannot be authenticated is answered with a rejection, not a close.
  const std::string foreign =
      test::SealTicket(ServerKey, std::string(32, 'X'), test::MakeTicket(1000, userKey, 4000000000ull));
  c = ticketed(foreign, userKey, h, "");
  EXPECT_FALSE(server_.rs->ValidateRpcHeader(c, sock_));
  EXPECT_TRUE(c->authnFailure);
  // Here the ticket opens, but the header is sealed with a key other than the one inside it.
  c = ticketed(ticket, std::string(32, 'W'), h, "");
  EXPECT_FALSE(server_.rs->ValidateRpcHeader(c, sock_));
  EXPECT_TRUE(c->authnFailure);

  // A ticketed request other than the authentication must carry a session key the binding
  // knows: the current or the previous one.
  b_->prevSessionKey_ = MakeKey('0');
  struct Case {
    char offered;  // 0: none
    bool accepted;
  };
  for (Case k : {Case{'1', true}, Case{'0', true}, Case{'7', false}, Case{0, false}}) {
    RpcHeader hk = Request(5, 1);
    if (k.offered != 0) hk.mutable_sessionkey()->set_key(std::string(32, k.offered));
    c = ticketed(ticket, userKey, hk, Seal(userKey, "payload"));
    // The header passes in all four cases, even with an unknown or absent session key; that key is
    // judged in ValidateRequest.
    ASSERT_TRUE(server_.rs->ValidateRpcHeader(c, sock_));
    c->msg += c->ticketLen + c->hdrLen;
    EXPECT_EQ(server_.rs->ValidateRequest(c, sock_, 9998), k.accepted) << k.offered;
  }
  // The authentication request itself needs none.
  RpcHeader auth = test::RequestHeader(4001, 1, 3, 1);
  auth.set_connid(5);
  c = ticketed(ticket, userKey, auth, Seal(userKey, "challenge"));
  ASSERT_TRUE(server_.rs->ValidateRpcHeader(c, sock_));
  EXPECT_TRUE(c->isAuthRequest);
  c->msg += c->ticketLen + c->hdrLen;
  ASSERT_TRUE(server_.rs->ValidateRequest(c, sock_, 9998));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(c->decryptedMsg), c->decryptedMsgLen), "challenge");
}

TEST_F(RpcSecureReader, EncryptionMustFitTheBinding) {
  uint32_t ip = Ip(10, 0, 0, 9);
  RpcBinding* plain = RpcBinding::GetBindingTo(1, &ip, 5660, 9998, 0, false, nullptr, ServerKey,
                                               false, false, 0, 0, 0);
  struct Case {
    bool secureBinding, encrypted, request;
    uint32_t program, flags;
    bool accepted;
  };
  const Case cases[] = {
      {false, false, true, 28, 0, true},
      {false, true, true, 28, 0, false},
      {true, true, true, 28, 0, true},
      {true, false, true, 28, 0, false},
      {true, false, false, 28, 0, false},   // an unencrypted reply
      {true, false, false, 1, 0, true},     // an unencrypted rejection
      // A message that travels plain under an encrypted header: this end never offers to take
      // one on a secure binding, so a request is refused as a reply is.
      {true, true, false, 28, 0x40, false},
      {true, true, true, 28, 0x40, false},
      {true, true, true, 28, 0x20, true},
  };
  for (const Case& c : cases) {
    // The check works on decoded fields, so the frame is empty and the fields are filled in by
    // hand. That has to happen after Frame, which replaces the context.
    RpcCallContext* ctx = Frame(sock_, "", "");
    ctx->fromSecureConnection = c.encrypted;
    ctx->hdr = test::RequestHeader(c.program, 3, 1, 1);
    ctx->hdr.set_request(c.request);
    ctx->flags = c.flags;
    EXPECT_EQ(server_.rs->EncryptionMatches(ctx, c.secureBinding ? b_ : plain, ip), c.accepted)
        << c.secureBinding << c.encrypted << c.request << " " << c.program << " " << c.flags;
  }
}

TEST_F(RpcSecureReader, AnnouncedKeysSettleOnTheKeyThatOrdersFirst) {
  // An announcement carries the key number it was made under. Against 3, the announcement numbered
  // 2 is stale, while the one numbered 3 is current: 'b' becomes the session key at once and the
  // number goes to 4.
  b_->keyNum_ = 3;
  RpcHeader h = Request(5, 1);
  h.set_request(false);
  h.mutable_nextsessionkey()->set_key(std::string(32, 'b'));
  h.set_keynum(2);
  ReceiveAnnouncedKey(b_, h);
  EXPECT_EQ(b_->keyNum_, 3u) << "an older announcement changes nothing";
  h.set_keynum(3);
  ReceiveAnnouncedKey(b_, h);
  EXPECT_EQ(b_->keyNum_, 4u);
  EXPECT_EQ(b_->sessionKey_->key(), std::string(32, 'b'));
  // Both ends announce: the held key that orders after the received one gives way.
  b_->nextSessionKey_ = MakeKey('c');
  h.mutable_nextsessionkey()->set_key(std::string(32, 'a'));
  h.set_keynum(4);
  ReceiveAnnouncedKey(b_, h);
  EXPECT_EQ(b_->sessionKey_->key(), std::string(32, 'a'));
  EXPECT_EQ(b_->keyNum_, 5u);
  // 'a' orders before the received 'z', so nothing rotates. The other end, comparing the same two
  // keys, drops its 'z', and both settle on 'a' without a further exchange.
  b_->nextSessionKey_ = MakeKey('a');
  h.mutable_nextsessionkey()->set_key(std::string(32, 'z'));
  h.set_keynum(5);
  ReceiveAnnouncedKey(b_, h);
  EXPECT_EQ(b_->keyNum_, 5u) << "our own key orders first and stays announced";
  EXPECT_EQ(b_->nextSessionKey_->key(), std::string(32, 'a'));
  Key a;
  a.set_key("a");
  EXPECT_TRUE(KeyOrdersAfter(a, Key())) << "a longer key orders after a shorter one";
}

}  // namespace
}  // namespace qorv::fs
