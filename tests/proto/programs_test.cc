// Program and procedure numbers and the messages each procedure carries.
#include <gtest/gtest.h>

#include <google/protobuf/message_lite.h>

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "fs/common/common.h"
#include "fs/proto/programs.h"

namespace qorv::fs {
namespace {

// The expected numbers are written as literals, not taken from the constants, so changing a
// constant fails here. Peers dispatch on these values, so a mismatch would send calls to the wrong
// service.
TEST(Programs, ProgramNumbers) {
  struct Case {
    const char* what;
    uint32_t constant;
    uint32_t number;
  } cases[] = {
      {"reject reply", kRejectProgram, 1},
      {"reject: not served", kRejectNotServed, 2},
      {"reject: authentication failed", kRejectAuthFailed, 3},
      {"file server", kFileServerProgram, 28},
      {"management", kMgmtProgram, 31},
      {"monitor", kMonitorProgram, 32},
      {"tiering gateway", kTierGatewayProgram, 38},
      {"trace control", kGTraceProgram, 777},
      {"location database", kVeskProgram, 2345},
      {"admin", kRpcAdminProgram, 3001},
      {"security", kSecurityProgram, 4001},
      {"NFS", kNfsProgram, 100003},
      {"NFS version", kNfsVersion, 3},
      {"NFSACL", kNfsAclProgram, 100227},
      {"MOUNT", kMountProgram, 100005},
      {"MOUNT version 1", kMountVersion1, 1},
      {"MOUNT version 3", kMountVersion3, 3},
      {"ProgramId::FileServer", ProgramId::FileServer, 28},
      {"ProgramId::SharewayMgmt", ProgramId::SharewayMgmt, 31},
      {"ProgramId::SharewayMonitor", ProgramId::SharewayMonitor, 32},
      {"ProgramId::KELVGatewayServer", ProgramId::KELVGatewayServer, 38},
      {"ProgramId::VESKServer", ProgramId::VESKServer, 2345},
      {"ProgramId::RpcAdminServer", ProgramId::RpcAdminServer, 3001},
      {"ProgramId::SecureServer", ProgramId::SecureServer, 4001},
  };
  // The message text is the only way to tell which entry failed, since several share a number: 3
  // is a reject code, the NFS version and a MOUNT version.
  for (const Case& c : cases) EXPECT_EQ(c.constant, c.number) << c.what;
}

// The packed word gives 16 bits to each half. 2345 is 0x0929 and 33 is 0x0021, which makes
// 0x09290021, and ProgramOf and ProcedureOf take it apart again. The static_assert also requires
// MakeProgramProc to be usable in constant expressions.
TEST(Programs, ProgramProcPutsProgramHighAndProcedureLow) {
  static_assert(MakeProgramProc(3001, 1) == 0x0BB90001u);
  // Shift binds tighter than |, so this is (28 << 16) | 122, or 0x001C007A.
  EXPECT_EQ(MakeProgramProc(28, 122), 28u << 16 | 122u);
  EXPECT_EQ(MakeProgramProc(2345, 33), 0x09290021u);
  EXPECT_EQ(ProgramOf(0x09290021u), 2345u);
  EXPECT_EQ(ProcedureOf(0x09290021u), 33u);
  // A rejection packs the same way: program 1 with its reason as the procedure, here 0x00010003. A
  // reader can therefore recognize one from the high half alone.
  EXPECT_EQ(ProgramOf(MakeProgramProc(kRejectProgram, kRejectAuthFailed)), 1u);
}

// One expected table entry. request and reply are full protobuf type names with their package, so
// a message moved to another package fails even if its short name stays. The strings are kept
// apart from the table under test, so a slip there isn't repeated here.
struct Row {
  uint32_t program;
  uint32_t procedure;
  const char* name;
  const char* request;
  const char* reply;
};

// Every cluster procedure with its messages, as the protocol defines them.
const Row kExpected[] = {
    {28, 1, "GetattrProc", "qorv.fs.GetattrRequest", "qorv.fs.GetattrResponse"},
    {28, 125, "SetattrSUProc", "qorv.fs.SetattrRequest", "qorv.fs.SetattrResponse"},
    {28, 2, "SetattrProc", "qorv.fs.SetattrRequest", "qorv.fs.SetattrResponse"},
    {28, 3, "PermissionProc", "qorv.fs.PermissionRequest", "qorv.fs.PermissionResponse"},
    {28, 6, "GetFidMapProc", "qorv.fs.GetFidMapRequest", "qorv.fs.GetFidMapResponse"},
    {28, 8, "LookupProc", "qorv.fs.LookupRequest", "qorv.fs.LookupResponse"},
    {28, 9, "ReaddirProc", "qorv.fs.ReaddirRequest", "qorv.fs.ReaddirResponse"},
    {28, 11, "CreateProc", "qorv.fs.CreateRequest", "qorv.fs.CreateResponse"},
    {28, 124, "MkdirSUProc", "qorv.fs.MkdirRequest", "qorv.fs.MkdirResponse"},
    {28, 12, "MkdirProc", "qorv.fs.MkdirRequest", "qorv.fs.MkdirResponse"},
    {28, 13, "UnlinkProc", "qorv.fs.UnlinkRequest", "qorv.fs.UnlinkResponse"},
    {28, 14, "RmdirProc", "qorv.fs.RmdirRequest", "qorv.fs.RmdirResponse"},
    {28, 15, "RenameProc", "qorv.fs.RenameRequest", "qorv.fs.RenameResponse"},
    {28, 16, "SymlinkProc", "qorv.fs.SymlinkRequest", "qorv.fs.SymlinkResponse"},
    {28, 17, "ReadlinkProc", "qorv.fs.ReadlinkRequest", "qorv.fs.ReadlinkResponse"},
    {28, 18, "PathWalkProc", "qorv.fs.PathWalkRequest", "qorv.fs.PathWalkResponse"},
    {28, 19, "AllocateFidProc", "qorv.fs.AllocateFidRequest", "qorv.fs.AllocateFidResponse"},
    {28, 122, "FileReadMCProc", "qorv.fs.ReadFileRequest", "qorv.fs.ReadFileResponse"},
    {28, 22, "FileReadProc", "qorv.fs.ReadFileRequest", "qorv.fs.ReadFileResponse"},
    {28, 123, "FileWriteMCProc", "qorv.fs.WriteFileRequest", "qorv.fs.WriteFileResponse"},
    {28, 23, "FileWriteProc", "qorv.fs.WriteFileRequest", "qorv.fs.WriteFileResponse"},
    {28, 63, "GetRootProc", "qorv.fs.GetRootRequest", "qorv.fs.GetRootResponse"},
    {28, 126, "AdviseFileProc", "qorv.fs.AdviseFileRequest", "qorv.fs.AdviseFileResponse"},
    {28, 129, "FileClusterScanProc", "qorv.fs.ScanFileClustersRequest",
     "qorv.fs.ScanFileClustersResponse"},
    {28, 130, "CreateDevProc", "qorv.fs.CreateDevRequest", "qorv.fs.CreateDevResponse"},
    {28, 149, "GetXAttrProc", "qorv.fs.GetXAttrRequest", "qorv.fs.GetXAttrResponse"},
    {28, 181, "HardLinkProc", "qorv.fs.HardLinkRequest", "qorv.fs.HardLinkResponse"},

    {2345, 4, "ContainerLookupProc", "qorv.fs.vesk.ContainerLookupRequest",
     "qorv.fs.vesk.ContainerLookupResponse"},
    {2345, 5, "ContainerRootLookupProc", "qorv.fs.vesk.ContainerRootLookupRequest",
     "qorv.fs.vesk.ContainerRootLookupResponse"},
    {2345, 8, "ContainerOnFileServerFailProc", "qorv.fs.vesk.ContainerOnFileServerFailRequest",
     "qorv.fs.vesk.ContainerOnFileServerFailResponse"},
    {2345, 16, "VolumeLookupProc", "qorv.fs.vesk.VolumeLookupRequest",
     "qorv.fs.vesk.VolumeLookupResponse"},
    {2345, 31, "FileServerRegisterProc", "qorv.fs.vesk.FileServerRegisterRequest",
     "qorv.fs.vesk.FileServerRegisterResponse"},
    {2345, 33, "FileServerHeartbeatProc", "qorv.fs.vesk.FileServerHeartbeatRequest",
     "qorv.fs.vesk.FileServerHeartbeatResponse"},
    {2345, 61, "ClusterInfoProc", "qorv.fs.vesk.ClusterInfoRequest",
     "qorv.fs.vesk.ClusterInfoResponse"},
    {2345, 260, "VolumeTierGatewayProc", "qorv.fs.vesk.VolumeTierGatewayRequest",
     "qorv.fs.vesk.VolumeTierGatewayResponse"},

    {38, 2, "GetVcdLocationsProc", "qorv.fs.kelvgateway.GetVcdLocationsRequest",
     "qorv.fs.kelvgateway.GetVcdLocationsResponse"},
    {38, 4, "VcdDataReadProc", "qorv.fs.kelvgateway.VcdDataReadRequest",
     "qorv.fs.kelvgateway.VcdDataReadResponse"},
    {38, 5, "FileTransferProc", "qorv.fs.kelvgateway.FileTransferRequest",
     "qorv.fs.kelvgateway.FileTransferResponse"},

    {4001, 1, "ChallengeResponseProc", "qorv.fs.AuthenticationReq", "qorv.fs.AuthenticationResp"},
    {4001, 2, "RefreshTicketProc", "qorv.fs.RefreshTicketReq", "qorv.fs.RefreshTicketResp"},

    {3001, 1, "TraceLevelProc", "qorv.fs.RpcTraceRequest", "qorv.fs.RpcTraceResponse"},
    {3001, 2, "QueryBindingProc", "qorv.fs.QueryBindingsRequest", "qorv.fs.QueryBindingsResponse"},
    {3001, 3, "RemoveIpFromBindingProc", "qorv.fs.RemoveBindingRequest",
     "qorv.fs.RemoveBindingResponse"},

    {32, 1, "NFSMonProc", "qorv.fs.NFSMonRequest", "qorv.fs.NFSMonResponse"},
    {31, 2, "NFSMgmtProc", "qorv.fs.NFSMgmtRequest", "qorv.fs.NFSMgmtResponse"},
    {31, 3, "NFSInfoThreadsProc", "qorv.fs.NFSDumpThreadInfoRequest",
     "qorv.fs.NFSDumpThreadInfoResponse"},
    {32, 4, "NFSExportProc", "qorv.fs.NFSExportRequest", "qorv.fs.NFSExportResponse"},

    {777, 1, "GTraceProc", "qorv.fs.GTraceRequest", "qorv.fs.GTraceResponse"},
};

// Three checks together show that the table and kExpected hold the same procedures: no key occurs
// twice in the table, the sizes agree, and each expected row is found. A new procedure therefore
// needs a row in both places, or the size check fails.
TEST(Programs, TableHoldsEveryProcedureWithItsMessages) {
  // The key is the pair, because procedure numbers repeat across programs: 4 is used by 2345, 38
  // and 32.
  std::set<std::pair<uint32_t, uint32_t>> seen;
  for (const ProcedureInfo& p : AllProcedures()) {
    // emplace returns false in second when the pair is already there. A duplicate row could
    // otherwise make up for a missing one in the size comparison.
    EXPECT_TRUE(seen.emplace(p.program, p.procedure).second)
        << "duplicate " << p.program << "/" << p.procedure;
  }
  // EXPECT, so that a wrong count still lets the loop below run and name a missing procedure.
  EXPECT_EQ(AllProcedures().size(), std::size(kExpected));

  for (const Row& e : kExpected) {
    SCOPED_TRACE(std::to_string(e.program) + "/" + std::to_string(e.procedure));
    const ProcedureInfo* p = FindProcedure(e.program, e.procedure);
    // ASSERT, because the next lines dereference p. It ends the whole test, so rows after the
    // first missing one go unchecked until that one is found.
    ASSERT_NE(p, nullptr);
    // Both sides are C strings, so STREQ is needed to compare their text; EXPECT_EQ would compare
    // the pointers. GetTypeName below returns a std::string, which EXPECT_EQ compares by content.
    EXPECT_STREQ(p->name, e.name);
    EXPECT_EQ(p->request().GetTypeName(), e.request);
    EXPECT_EQ(p->reply().GetTypeName(), e.reply);
    // The runtime makes fresh messages from the table's entries.
    std::unique_ptr<google::protobuf::MessageLite> fresh(p->reply().New());
    // New() is called through the base interface and must still give the concrete reply type. Its
    // caller owns the result, which the unique_ptr frees at the end of each round.
    EXPECT_EQ(fresh->GetTypeName(), e.reply);
  }
}

// A missing pair must give null, not a neighbouring row, even when the program is known or the
// same procedure number exists under another program.
TEST(Programs, UnknownProceduresHaveNoRow) {
  EXPECT_EQ(FindProcedure(28, 10), nullptr);    // READDIRPLUS goes through ReaddirProc
  EXPECT_EQ(FindProcedure(28, 9999), nullptr);  // declared, never called
  EXPECT_EQ(FindProcedure(31, 1), nullptr);     // NFSMonProc belongs to program 32
  // Procedure 2 exists under program 31 as NFSMgmtProc, so a lookup by procedure number alone
  // would wrongly succeed.
  EXPECT_EQ(FindProcedure(32, 2), nullptr);
  // The reject numbers mark a kind of reply and carry no messages of their own, so they must not
  // resolve to a procedure.
  EXPECT_EQ(FindProcedure(kRejectProgram, kRejectNotServed), nullptr);
}

}  // namespace
}  // namespace qorv::fs
