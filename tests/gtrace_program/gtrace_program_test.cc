// The trace-control program served on queue 3 of an RPC server, driven by a client that writes
// its own frames: every request type with its statuses and replies, refused requests, and the
// refusal of callers outside 127.0.0.0/8 (second address 10.9.9.9 on lo, private network
// namespace).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fs/common/trace/GTrace.h"
#include "fs/nfsd/log/Log.h"
#include "fs/proto/gtrace.pb.h"
#include "fs/rpc/gtrace_program.h"
#include "fs/rpc/rpc_types.h"
#include "rpc/rpc_test_util.h"
#include "rpc_admin/admin_test_client.h"
#include "trace/trace_test_util.h"

namespace qorv::fs {
namespace {

using namespace std::chrono_literals;

// Exercises a trace-control service end to end: tests write entries into the process's own trace
// ring, send serialized requests through an RPC client, then compare the reply with the ring or
// the log file. The server runs inside the test process, so entries written directly through GT
// are the ones the service prints, dumps or drops. The fixture sets up the log first, then the
// server and its dispatch thread, and last puts mode, ring size, levels and contents back to known
// values. Since a reply to a change carries only a status, its effect is read back with a second
// request, usually info or print.
constexpr FileId kFile = FileIdOf("fs/rpc/gtrace_program.cc");

// The process's log file, which the trace ring writes into.
const std::string& LogPath() {
  // The lambda runs on the first call alone, so the directory is created and the log initialised
  // once per process; later calls just return the stored path.
  static const std::string path = [] {
    // Must be a writable array because mkdtemp replaces the X's in place, and static because the
    // exit handler captures nothing yet still needs the name.
    static char dir[] = "/tmp/gtrace_program_test.XXXXXX";
    std::string p = std::string(mkdtemp(dir)) + "/server.log";
    // Every test case runs in a process of its own: each removes its directory at exit.
    atexit([] { std::filesystem::remove_all(dir); });
    Log::Init("gtrace_program_test", "tetherd", static_cast<uint8_t>(TraceLevel::Info), true,
              p.c_str(), 100);
    return p;
  }();
  return path;
}

// Numbers the entries from 0 to n - 1, so a test can look for the oldest ("tag 0") or the newest:
// n = 3000 ends with "tag 2999".
void Entries(const char* tag, int n, TraceLevel level = TraceLevel::Info) {
  for (int i = 0; i < n; ++i) GT->Gtrace(kFile, __LINE__, Module::NFSD, level, 0, "%s %d", tag, i);
}

class GTraceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called for its side effect: the first call initialises the log.
    LogPath();
    admin_.Open(GTraceProgram::kProgramId, [this](RpcServer* rs) {
      rs->ExportProgram(&program_, GlobalDispatch::CpuQ_FS);
    });
    const int iid = server_.iid;
    // The thread sets its own queue id before it dispatches, matching the queue the program was
    // exported on. It is detached and outlives SetUp, hence iid is captured by value.
    std::thread([iid] {
      GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, iid);
      g_Dispatch.Dispatch(true);
    }).detach();
    // Each test starts from the settings of a fresh server.
    GT->GetMyGT()->SetMode(GTraceMode::DEFAULT);
    ASSERT_EQ(GT->GetMyGT()->Resize(2097152), 0);
    for (size_t i = 0; i < ModuleCount; ++i) {
      GT->SetLevel(static_cast<Module>(i), ModuleInfo[i].defaultLevel);
    }
    GT->GetMyGT()->Reset();
  }

  bool Call(uint32_t proc, const std::string& msg, test::PeerFrame* f) {
    return admin_.Call(proc, msg, f);
  }
  // Sends the bytes untouched, which lets a test submit input that is no valid request; Ask builds
  // on it for well-formed ones.
  GTraceResponse AskRaw(const std::string& msg) {
    return admin_.Ask<GTraceResponse>(GTraceProc, msg);
  }
  // An empty string leaves its field unset rather than sending an empty value, so the "" rows in
  // the tables below test a missing field. The size is set even when it is 0.
  GTraceResponse Ask(GTraceRequestType type, const std::string& module = "",
                     const std::string& level = "", const std::string& mode = "",
                     uint32_t size = 0) {
    GTraceRequest req;
    req.set_reqtype(type);
    if (!module.empty()) req.set_module(module);
    if (!level.empty()) req.set_level(level);
    if (!mode.empty()) req.set_mode(mode);
    req.set_size(size);
    return AskRaw(test::Serialized(req));
  }
  GTraceResponse Print(uint32_t sizeKiB) { return Ask(print, "", "", "", sizeKiB); }
  // The "?" for a module that is not listed equals no level name, so a missing module fails the
  // comparison instead of passing unnoticed.
  std::string LevelOf(const GTraceResponse& info, const std::string& module) {
    for (const ModuleDetail& m : info.modules()) {
      if (m.name() == module) return m.level();
    }
    return "?";
  }
  // Leaves the status itself to the caller, so it serves accepted and refused requests alike.
  static bool OnlyStatus(const GTraceResponse& r) {
    return !r.has_mode() && !r.has_size() && !r.has_tracedata() && r.levels_size() == 0 &&
           r.modules_size() == 0;
  }

  test::AdminClient admin_;
  test::TestServer& server_ = admin_.server;
  // Exported programs live as long as their server, which is never destroyed.
  GTraceProgram& program_ = *new GTraceProgram();
};

TEST_F(GTraceControl, InfoReportsModeSizeLevelsAndEveryModule) {
  GTraceResponse r = Ask(info);
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.mode(), "DEFAULT");
  EXPECT_EQ(r.size(), 2097152);
  EXPECT_EQ(std::vector<std::string>(r.levels().begin(), r.levels().end()),
            (std::vector<std::string>{"FATAL", "ERROR", "WARN", "INFO", "DEBUG"}));
  // With 94 modules the last index is 93, which is why MOD93 is the final name checked.
  ASSERT_EQ(r.modules_size(), 94);
  EXPECT_EQ(r.modules(0).name(), "MOD0");
  EXPECT_EQ(r.modules(44).name(), "NFSD");
  EXPECT_EQ(r.modules(44).level(), "INFO");
  EXPECT_EQ(r.modules(93).name(), "MOD93");
}

TEST_F(GTraceControl, SetModeAcceptsTheTwoModesInAnyCase) {
  // The rows build on each other: a refused mode must leave the one set before it, so
  // CONTINUOUS_SHORT still reads back as CONTINUOUS from the first row.
  struct Case {
    const char* mode;
    int status;
    const char* after;
  } cases[] = {{"continuous", 0, "CONTINUOUS"}, {"CONTINUOUS_SHORT", 22, "CONTINUOUS"},
               {"Default", 0, "DEFAULT"},      {"", 22, "DEFAULT"},
               {"CONTINUOUS", 0, "CONTINUOUS"}, {"DEFAULT", 0, "DEFAULT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    GTraceResponse r = Ask(setMode, "", "", c.mode);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_TRUE(OnlyStatus(r));
    EXPECT_EQ(Ask(info).mode(), c.after);
  }
  // Switching to CONTINUOUS prints what the ring held.
  Entries("held before continuous", 1);
  // The table ended in DEFAULT, so this is a real change of mode with one entry waiting in the
  // ring.
  EXPECT_EQ(Ask(setMode, "", "", "CONTINUOUS").status(), 0);
  EXPECT_NE(test::ReadFile(LogPath()).find("held before continuous 0"), std::string::npos);
}

TEST_F(GTraceControl, SetSizeInKiB) {
  // Sizes go in as KiB and come back as bytes: 2048 gives 2048 * 1024 = 2097152. The two large
  // values hit integer limits: 2097152 KiB is 2^31 bytes, one more than a signed 32-bit int holds,
  // and 4194304 KiB is 2^32, which would wrap to 0 in 32 bits.
  struct Case {
    uint32_t kib;
    int status;
    int size;
  } cases[] = {{0, 22, 2097152},   {2097152, 22, 2097152}, {4194304, 22, 2097152},
               {2048, 0, 2097152}, {1, 0, 1024},           {2048, 0, 2097152}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kib);
    GTraceResponse r = Ask(setSize, "", "", "", c.kib);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_TRUE(OnlyStatus(r));
    EXPECT_EQ(Ask(info).size(), c.size);
  }
}

TEST_F(GTraceControl, SetLevelByModuleAndLevelName) {
  // Levels carry over from row to row. After "all"/"warn" both modules are at WARN, so
  // "mod3"/"ERROR" must move MOD3 and leave NFSD alone; "ALL"/"DEFAULT" then brings both back to
  // INFO.
  struct Case {
    const char* module;
    const char* level;
    int status;
    const char* nfsd;  // NFSD's level afterwards
    const char* mod3;  // MOD3's level afterwards
  } cases[] = {
      {"nfsd", "debug", 0, "DEBUG", "INFO"},   {"NoSuchModule", "INFO", 22, "DEBUG", "INFO"},
      {"NFSD", "TRACE", 22, "DEBUG", "INFO"},  {"NFSD", "", 22, "DEBUG", "INFO"},
      {"all", "warn", 0, "WARN", "WARN"},      {"mod3", "ERROR", 0, "WARN", "ERROR"},
      {"ALL", "DEFAULT", 0, "INFO", "INFO"},   {"", "INFO", 22, "INFO", "INFO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + "/" + c.level);
    GTraceResponse r = Ask(setLevel, c.module, c.level);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_TRUE(OnlyStatus(r));
    GTraceResponse i = Ask(info);
    EXPECT_EQ(LevelOf(i, "NFSD"), c.nfsd);
    EXPECT_EQ(LevelOf(i, "MOD3"), c.mod3);
  }
  // DEBUG entries of the NFS code appear once NFSD is at DEBUG.
  Entries("debug entry", 1, TraceLevel::Debug);
  // The last accepted row left NFSD at INFO, so the debug entry just written must not show up.
  EXPECT_EQ(Print(64).tracedata().find("debug entry"), std::string::npos);
  EXPECT_EQ(Ask(setLevel, "NFSD", "DEBUG").status(), 0);
  Entries("debug entry", 1, TraceLevel::Debug);
  EXPECT_NE(Print(64).tracedata().find("debug entry 0"), std::string::npos);
}

TEST_F(GTraceControl, PrintReturnsTheRingNewestFirstAndKeepsIt) {
  Entries("print entry", 3000);
  // One KiB has room for the header and only a few entries, so finding number 2999 here shows that
  // the order starts from the newest.
  GTraceResponse small = Print(1);
  EXPECT_EQ(small.status(), 0);
  EXPECT_EQ(small.tracedata().size(), 1024u);
  EXPECT_NE(small.tracedata().find("Program: tetherd"), std::string::npos) << "header first";
  EXPECT_NE(small.tracedata().find("print entry 2999"), std::string::npos) << "newest first";
  // 100 KiB would be 102400 bytes; the reply stops at 65536, and 3000 entries are enough text to
  // fill it.
  GTraceResponse big = Print(100);
  EXPECT_EQ(big.tracedata().size(), 65536u);
  GTraceResponse again = Print(100);
  EXPECT_EQ(again.tracedata(), big.tracedata()) << "the entries stay, with their times";
  GTraceResponse none = Print(0);
  EXPECT_EQ(none.status(), 0);
  EXPECT_TRUE(none.tracedata().empty());
  // A size whose byte count does not fit 32 bits is still capped at 64 KiB.
  EXPECT_EQ(Print(4194305).tracedata().size(), 65536u);

  // dump writes them to the log file and empties the ring.
  EXPECT_EQ(Ask(dump).status(), 0);
  const std::string log = test::ReadFile(LogPath());
  EXPECT_NE(log.find("print entry 0\n"), std::string::npos);
  EXPECT_NE(log.find("print entry 2999\n"), std::string::npos);
  EXPECT_EQ(Print(64).tracedata().find("print entry"), std::string::npos);
}

TEST_F(GTraceControl, ResetDropsTheEntriesUnprinted) {
  Entries("reset entry", 10);
  EXPECT_EQ(Ask(reset).status(), 0);
  const std::string text = Print(64).tracedata();
  EXPECT_EQ(test::Lines(text).size(), 1u) << "only the header line: " << text;
  // Dumping after the reset shows that the entries are really gone and not just left out of the
  // print: nothing of them may reach the log.
  EXPECT_EQ(Ask(dump).status(), 0);
  EXPECT_EQ(test::ReadFile(LogPath()).find("reset entry"), std::string::npos);
}

TEST_F(GTraceControl, RequestsThatDoNotParseOrHaveAnUnknownTypeGet22) {
  Entries("kept entry", 1);
  // Byte 0x08 is the protobuf tag of field 1 as a varint. Alone it lacks its value, and followed
  // by 0x63 it carries 99. Three 0xff bytes form a tag that never ends, as each has the
  // continuation bit set. The last row holds field 1 twice, first 1 and then 8, and must not be
  // carried out on the strength of the 1.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"truncated", "\x08"},
      {"bad tag", "\xff\xff\xff"},
      {"type 99", "\x08\x63"},
      {"type 0", "\x08\x00"},
      {"type 8 after a dump", std::string("\x08\x01\x08\x08", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GTraceResponse r = AskRaw(c.bytes);
    EXPECT_EQ(r.status(), 22);
    EXPECT_TRUE(OnlyStatus(r));
  }
  EXPECT_NE(Print(64).tracedata().find("kept entry 0"), std::string::npos)
      << "nothing was taken for a dump";
  // A request without a type reads as a dump.
  EXPECT_EQ(AskRaw("").status(), 0);
  EXPECT_EQ(Print(64).tracedata().find("kept entry"), std::string::npos);
}

TEST_F(GTraceControl, OtherProceduresAreRejected) {
  test::PeerFrame f;
  ASSERT_TRUE(Call(2, test::Serialized(GTraceRequest()), &f));
  // The expected value is 65538: 1 in the upper 16 bits and the requested procedure, 2, in the
  // lower.
  EXPECT_EQ(f.hdr.program_proc(), (1u << 16) | 2u);
  EXPECT_EQ(Ask(info).status(), 0) << "the connection stays usable";
}

TEST_F(GTraceControl, CallerOutsideLoopbackIsRefusedAndDisconnected) {
  Entries("still here", 1);
  GTraceRequest req;
  // A reset is used because its effect would be visible: had it been carried out, the entry
  // written above would be missing from the print below.
  req.set_reqtype(reset);
  EXPECT_TRUE(admin_.RefusedFromStranger(GTraceProc, test::Serialized(req)));
  EXPECT_NE(Print(64).tracedata().find("still here 0"), std::string::npos)
      << "the refused reset changed nothing";
}

}  // namespace
}  // namespace qorv::fs
