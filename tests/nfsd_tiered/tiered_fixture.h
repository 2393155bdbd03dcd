// Token-cache and read-ahead tests: a server object of its own, calls with AUTH_UNIX users, and
// the fill requests recorded and answered by the test (scan, locations, advice).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/cache/TokenCache.h"
#include "nfsd_cache/shareway_fixture.h"

namespace qorv::fs::test {

// One fill request the cache made, waiting for the test's answer.
struct PendingCall {
  NFSFileHandle fh{};
  uint64_t first = 0;        // scans: first cluster
  uint32_t count = 0;        // scans: cluster count
  AdviseFileRequest advice;  // advice: the request
  ScanFileClustersResponse* scanOut = nullptr;
  kelvgateway::GetVcdLocationsResponse* locOut = nullptr;
  ScanFileClustersResponse scanIn;  // locations: the scan they were asked for
  CallbackFunc* done = nullptr;
  void* arg = nullptr;
};

inline std::vector<PendingCall> scans, locates, advices;

inline void FakeScan(const NFSFileHandle* chunk, OncRpcContext*, const FidMsg&, uint64_t first,
                     uint32_t count, ScanFileClustersResponse* out, CallbackFunc* done, void* arg) {
  PendingCall p;
  p.fh = *chunk;
  p.first = first;
  p.count = count;
  p.scanOut = out;
  p.done = done;
  p.arg = arg;
  scans.push_back(p);
}
inline void FakeLocate(const NFSFileHandle* chunk, OncRpcContext*,
                       const ScanFileClustersResponse& scan,
                       kelvgateway::GetVcdLocationsResponse* out, CallbackFunc* done, void* arg) {
  PendingCall p;
  p.fh = *chunk;
  p.scanIn = scan;
  p.locOut = out;
  p.done = done;
  p.arg = arg;
  locates.push_back(p);
}
inline void FakeAdvise(OncRpcContext*, const NFSFileHandle* fh, const AdviseFileRequest& req,
                       CallbackFunc* done, void* arg) {
  PendingCall p;
  p.fh = *fh;
  p.advice = req;
  p.done = done;
  p.arg = arg;
  advices.push_back(p);
}

// A scan of 64 clusters from first: pattern letter i is cluster first + i, 'P' purged, 'R'
// resident (a shorter pattern repeats its last letter). One block record each.
inline ScanFileClustersResponse GroupScan(uint64_t first, const std::string& pattern) {
  ScanFileClustersResponse s;
  s.set_status(0);
  s.set_hasvcds(true);
  s.set_vcdlocationtoken("loc-token");
  s.set_vcdtokenexpirytime(777);
  for (uint64_t i = 0; i < 64; ++i) {
    auto* cl = s.add_clusters();
    cl->set_idx(first + i);
    const char p = i < pattern.size() ? pattern[i] : pattern.back();
    cl->set_purged(p == 'P');
    auto* b = cl->add_brep();
    b->set_crc(static_cast<uint32_t>(first + i));
    b->set_clen(8192);
  }
  return s;
}

// Locations of the scan's purged clusters: cluster c's first fragment lies in fragment file
// (fragCid, 7, 1) at c * 65536, with token index 0.
inline kelvgateway::GetVcdLocationsResponse LocationsFor(const ScanFileClustersResponse& s,
                                                         uint32_t fragCid = 500) {
  kelvgateway::GetVcdLocationsResponse l;
  l.set_status(0);
  l.set_accesstokenexpirytime(999);
  l.add_stripeletaccesstokens("tok-a");
  l.add_stripeletaccesstokens("tok-b");
  for (const auto& cl : s.clusters()) {
    if (!cl.purged()) continue;
    auto* f = l.add_vcdlocationinfo()->mutable_firstfrag();
    f->mutable_fid()->set_cid(fragCid);
    f->mutable_fid()->set_cinum(7);
    f->mutable_fid()->set_uniq(1);
    f->set_offset(cl.idx() * 65536);
    f->set_length(65536);
    f->set_tokenidx(0);
  }
  return l;
}

class TieredTest : public SharewayTest {
 protected:
  void SetUp() override {
    SharewayTest::SetUp();
    shareway_ = sw_.get();  // advice fills its credentials through the server object
    scans.clear();
    locates.clear();
    advices.clear();
    tokens()->SetFillOps({FakeScan, FakeLocate, FakeAdvise});
  }
  void TearDown() override {
    // Ends what the test left running, so every reference comes back.
    while (!scans.empty() || !locates.empty() || !advices.empty()) {
      AnswerAll(&scans, 5);
      AnswerAll(&locates, 5);
      AnswerAll(&advices, 0);
    }
    shareway_ = nullptr;
    SharewayTest::TearDown();
  }
  static void AnswerAll(std::vector<PendingCall>* v, int code) {
    std::vector<PendingCall> now;
    now.swap(*v);
    for (auto& p : now) p.done(p.arg, code);
  }

  VcdTokenCache* tokens() { return sw_->vcdTokenCache_; }

  // A call of uid with one reference (the test's).
  OncRpcContext* Call(uint32_t uid) {
    auto c = std::make_unique<OncRpcContext>();
    c->udpFD = -1;
    c->ref = 1;
    c->peer_ = uint64_t{0x7f000001} << 32 | 1;
    auto p = std::make_unique<authunix_parms>();
    p->aup_uid = uid;
    p->aup_gid = uid;
    c->aup = p.get();
    parms_.push_back(std::move(p));
    calls_.push_back(std::move(c));
    return calls_.back().get();
  }

  // Answers the oldest scan with s and its location request with the locations of s.
  void AnswerFill(const ScanFileClustersResponse& s) {
    ASSERT_FALSE(scans.empty());
    PendingCall p = scans.front();
    scans.erase(scans.begin());
    *p.scanOut = s;
    p.done(p.arg, 0);
    ASSERT_FALSE(locates.empty());
    PendingCall l = locates.front();
    locates.erase(locates.begin());
    *l.locOut = LocationsFor(l.scanIn);
    l.done(l.arg, 0);
  }

  // Fills and caches the group of first for the call's user.
  void CacheGroup(OncRpcContext* c, const NFSFileHandle& fh, uint64_t first,
                  const std::string& pattern) {
    tokens()->FillTokenInfo(c, &fh, first, true);
    AnswerFill(GroupScan(TokenGroupOf(first), pattern));
  }

  NFSFileHandle chunk_ = Fh(3000, 41, 9);

 private:
  std::vector<std::unique_ptr<OncRpcContext>> calls_;
  std::vector<std::unique_ptr<authunix_parms>> parms_;
};

}  // namespace qorv::fs::test
