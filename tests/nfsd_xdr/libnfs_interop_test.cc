// The codecs against an independent NFS client: libnfs sends its calls to a server that decodes
// them with the gateway's codecs and answers with results the codecs encode, which libnfs must
// decode to the same values. Calls libnfs sent once are kept as fixtures and decoded again here.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "nfsd_xdr/fake_nfs_server.h"
#include "nfsd_xdr/libnfs_client.h"
#include "nfsd_xdr/libnfs_exchange.h"

namespace qorv::fs::test {
namespace {

#include "nfsd_xdr/libnfs_calls.inc"

using ProgProc = std::pair<uint32_t, uint32_t>;

const std::set<ProgProc> kExpected = {
    {xchg::kNfsProgram, 0},  {xchg::kNfsProgram, 1},  {xchg::kNfsProgram, 2},
    {xchg::kNfsProgram, 3},  {xchg::kNfsProgram, 7},  {xchg::kNfsProgram, 8},
    {xchg::kNfsProgram, 17}, {xchg::kNfsProgram, 19}, {xchg::kNfsProgram, 20},
    {xchg::kMountProgram, 0}, {xchg::kMountProgram, 1},
};

// Every record decodes and checks; together they are exactly the exchange's calls (libnfs adds
// a NULL call of its own when it connects, so NULL may come twice).
void ExpectExchange(const std::vector<Record>& records) {
  std::set<ProgProc> seen;
  for (const Record& r : records) {
    uint32_t prog = 0, proc = 0;
    EXPECT_EQ(CheckCall(r, &prog, &proc), "") << "program " << prog << " procedure " << proc;
    EXPECT_TRUE(seen.insert({prog, proc}).second || proc == 0) << "twice: " << prog << "/" << proc;
  }
  EXPECT_EQ(seen, kExpected);
}

TEST(LibnfsInterop, CallsDecodeAndRepliesAreUnderstood) {
  FakeNfsServer server;
  ASSERT_NE(server.port(), 0);
  LibnfsOutcome out = RunLibnfsCalls(server.port());
  for (const std::string& p : out.problems) ADD_FAILURE() << "libnfs: " << p;
  for (const std::string& p : server.Problems()) ADD_FAILURE() << "server: " << p;
  EXPECT_EQ(out.answered, kLibnfsCalls);
  ExpectExchange(server.Records());
}

TEST(LibnfsInterop, RecordedCallsDecode) {
  std::vector<Record> records;
  for (const auto& f : kLibnfsCallFixtures) records.emplace_back(f.bytes, f.bytes + f.size);
  ASSERT_FALSE(records.empty());
  ExpectExchange(records);

  // Cut short anywhere, a recorded call no longer decodes (and nothing leaks or overruns).
  for (const Record& full : records) {
    for (size_t cut = 0; cut < full.size(); cut += 3) {
      uint32_t prog = 0, proc = 0;
      EXPECT_NE(CheckCall(Record(full.begin(), full.begin() + cut), &prog, &proc), "");
    }
  }
}

}  // namespace
}  // namespace qorv::fs::test
