// An encrypted piece written on a secure cluster: encoded by the gateway's code, sent through
// the RPC runtime under the session key, decoded and stored by the simulated file server; the
// piece's data key is its own, never a session key of the link.
#include <gtest/gtest.h>

#include "compress/sample_blocks.h"
#include "fs/nfsd/ops/WriteEncoding.h"
#include "fs/proto/fileserver.pb.h"
#include "sim/sim_secure_fixture.h"
#include "sim/sim_test_util.h"

namespace qorv::fs::ops {
namespace {

using WriteOnASecureCluster = sim::SecureSimTest;

void Done(void* arg, int code) { *static_cast<int*>(arg) = code; }

TEST_F(WriteOnASecureCluster, AnEncryptedPieceIsStoredAndItsKeyIsNoSessionKey) {
  auto client = ClientWith(serverKey_);
  const sim::Fid file = cluster_->MakeFile(cluster_->RootFid(), "secret", "");
  const int master = cluster_->ServersOf(file.cid).at(0);
  RpcBinding* b = client->Bind(cluster_->FileServer(master));
  Compression inlinePool;  // no workers: the job runs before StartWriteEncoding returns

  std::vector<std::string> keys;
  for (uint64_t off : {0u, 32768u}) {
    const testing::Bytes data = testing::TextLike(32768, static_cast<uint32_t>(off) + 1);
    WriteFileRequest req;
    sim::ToMsg(file, req.mutable_fid());
    req.set_count(static_cast<uint32_t>(data.size()));
    req.set_offset(off);
    req.set_needrespattrs(true);
    req.set_isremote(true);
    *req.mutable_creds() = sim::Creds(0);
    WriteEncoding e;
    e.req = &req;
    e.cipherData = true;
    e.iovIn = {const_cast<uint8_t*>(data.data()), data.size()};
    int code = -1;
    ASSERT_EQ(StartWriteEncoding(&e, &inlinePool, Done, &code), 0);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(req.encryptedlength(), 32768u + 32u);
    int n = 0;
    const struct iovec* v = SendVectors(e, &n);
    std::string payload;
    for (int k = 0; k < n; ++k) payload.append(static_cast<const char*>(v[k].iov_base), v[k].iov_len);
    keys.push_back(req.datakey().key());

    WriteFileResponse resp;
    ASSERT_EQ(client->Call(b, 28, FileWriteProc, req, &resp, nullptr, payload), 0);
    EXPECT_EQ(resp.status(), 0);
    EXPECT_EQ(resp.count(), 32768u);
    EXPECT_EQ(cluster_->ReadFile(file).substr(off, data.size()),
              std::string(data.begin(), data.end()));
    ReleaseWriteEncoding(&e);
  }
  const std::vector<std::string> sessionKeys = cluster_->SessionKeys();
  ASSERT_FALSE(sessionKeys.empty());
  EXPECT_NE(keys[0], keys[1]);
  for (const std::string& k : keys) {
    EXPECT_EQ(k.size(), 32u);
    for (const std::string& s : sessionKeys) EXPECT_NE(k, s);
  }
}

}  // namespace
}  // namespace qorv::fs::ops
