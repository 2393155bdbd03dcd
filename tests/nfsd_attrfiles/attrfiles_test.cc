// ".dfs_attributes" and ".tier_attributes" through the NFS server of this process in front of
// the simulated cluster and tiering gateway: what libnfs (nfs-cat and raw calls) gets, what a
// written text does, and what reached the peers.
#include <gtest/gtest.h>

#include "fs/proto/fileserver.pb.h"
#include "fs/proto/kelvgateway.pb.h"
#include "fs/proto/vesk.pb.h"
#include "hosttools/run_program.h"
#include "nfsd_attrfiles/ace_names.h"
#include "nfsd_attrfiles/attrfile_gateway.h"

namespace qorv::fs {
namespace {

namespace kg = kelvgateway;
using test::Exp;
using test::Handle;
using test::SpecialGateway;

// Program numbers by which the recorded requests are told apart: file server calls, the question
// for a volume's gateway, and file transfers.
constexpr uint32_t kFs = 28;
constexpr uint32_t kLdb = 2345;
constexpr uint32_t kGw = 38;
constexpr char kLz4Text[] =
    "# lines beginning with # are treated as comments\nCompression=lz4\nChunkSize=268435456\n";

class SpecialFilesTest : public ::testing::Test {
 protected:
  // The gateway object is shared by all tests of the process, so each one starts with a Reset. The
  // root id is fetched after it.
  void SetUp() override {
    g_.Reset();
    root_ = g_.Cluster().RootFid();
  }
  void TearDown() override { g_.ExpectIdle(); }

  // A directory with compressor type 2 and chunk size 268435456, and the given entries.
  sim::Fid Lz4Dir(const std::string& name, const FileACEs* aces = nullptr) {
    const sim::Fid d = g_.Cluster().MakeDir(root_, name);
    // The simulated cluster's state is changed directly, without an NFS or file server call, and
    // therefore under the model's own mutex.
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    sim::Inode* n = g_.Cluster().model().Find(d);
    n->canCompress = true;
    n->compressorType = 2;
    n->chunkSize = 268435456;
    // Without entries the attribute is not stored at all, which differs from storing an empty
    // list.
    if (aces != nullptr) n->xattrs["ace"] = aces->SerializeAsString();
    return d;
  }

  SpecialGateway& g_ = SpecialGateway::Get();
  sim::Fid root_;
};

TEST_F(SpecialFilesTest, DfsAttributesReadAsTextOfItsLength) {
  const sim::Fid d = Lz4Dir("plain");
  // As a user runs it: nfs-cat of the file in the directory.
  const auto cat = test::RunProgram(
      {"/usr/bin/nfs-cat", g_.Url("/qorv/sim.cluster/plain/.dfs_attributes")});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, kLz4Text);

  auto c = g_.Client();
  const test::LookupReply lk = c->Lookup(g_.HandleOf(d, Exp::Rw), ".dfs_attributes");
  ASSERT_EQ(lk.status, test::kOk);
  const test::GetattrReply a = c->Getattr(lk.object);
  ASSERT_EQ(a.status, test::kOk);
  EXPECT_EQ(a.attr.type, 1u);  // NF3REG
  EXPECT_EQ(a.attr.size, 85u);
  EXPECT_EQ(a.attr.used, 85u);
  EXPECT_EQ(a.attr.mtime, (test::Time3{0, 0}));
  // The special file has no inode of its own: it reports the file id of its directory, and only
  // the handle tells the two apart.
  EXPECT_EQ(a.attr.fileid, c->Getattr(g_.HandleOf(d, Exp::Rw)).attr.fileid);

  // End of file is reported as soon as a read reaches byte 85, not only by a later empty read: 80
  // + 5 gives true, 10 + 5 gives false. Reads that start at or beyond the end succeed with no
  // data.
  struct Case {
    uint64_t offset;
    uint32_t count;
    std::string data;
    bool eof;
  } cases[] = {
      {0, 4096, kLz4Text, true},
      {10, 4096, std::string(kLz4Text).substr(10), true},
      {10, 5, std::string(kLz4Text).substr(10, 5), false},
      {80, 5, std::string(kLz4Text).substr(80), true},
      {85, 10, "", true},
      {1000, 10, "", true},
  };
  for (const Case& k : cases) {
    const test::ReadReply r = c->Read(lk.object, k.offset, k.count);
    ASSERT_EQ(r.status, test::kOk) << k.offset;
    EXPECT_EQ(r.data, k.data) << k.offset << "+" << k.count;
    EXPECT_EQ(r.count, k.data.size()) << k.offset;
    EXPECT_EQ(r.eof, k.eof) << k.offset << "+" << k.count;
  }
}

TEST_F(SpecialFilesTest, EntriesAreRenderedAfterTheDefaults) {
  test::AceNamesForTest names;
  FileACEs aces;
  FileACE* e = aces.add_aces();
  e->set_accesstype(AceReadDir);
  e->set_boolexp("u:0 g:0 |");
  e = aces.add_aces();
  e->set_accesstype(AceLookupDir);
  e->set_boolexp("u:0 g:9999 & r:admins |");
  const sim::Fid d = Lz4Dir("aces", &aces);
  const std::string want = std::string(kLz4Text) +
                           "\n# directory aces\nreaddir=(u:root | g:root)\n"
                           "lookupdir=((u:root & g:9999) | r:admins)\n";
  auto c = g_.Client();
  // The flag in the handle selects the special file, so this test needs no LOOKUP of the name
  // first.
  const Handle h = g_.HandleOf(d, Exp::Rw, F_DfsAttrsFile);
  EXPECT_EQ(c->Read(h, 0, 4096).data, want);
  EXPECT_EQ(c->Getattr(h).attr.size, want.size());
  // The attributes that come with an ACCESS reply must describe the rendered text and not the
  // directory, so size and type are checked here as well. The granted bits are not compared.
  const test::AccessReply ac = c->Access(h, 0x1F);
  ASSERT_EQ(ac.status, test::kOk);
  ASSERT_TRUE(ac.hasAttr);
  EXPECT_EQ(ac.attr.size, want.size());
  EXPECT_EQ(ac.attr.type, 1u);
  // The entries came from the directory's attribute "ace".
  const auto xattr = g_.Cluster().Record().Find({"", kFs, GetXAttrProc});
  ASSERT_FALSE(xattr.empty());
  GetXAttrRequest q;
  // The last recorded request is decoded to check that the attribute was read from this
  // directory's inode and under this name.
  ASSERT_TRUE(xattr.back().As(&q));
  EXPECT_EQ(q.name(), "ace");
  EXPECT_EQ(q.node().cinum(), d.cinum);

  // An attribute that does not parse is an error, not an empty list.
  {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    // Every one of these bytes has its continuation bit set, so the protobuf parser meets a field
    // tag that never ends and fails. The enclosing block releases the model's mutex before the
    // calls below are made.
    g_.Cluster().model().Find(d)->xattrs["ace"] = "\xff\xff\xff";
  }
  EXPECT_EQ(c->Getattr(h).status, test::kIo);
  EXPECT_EQ(c->Read(h, 0, 100).status, test::kIo);
}

TEST_F(SpecialFilesTest, GetattrIsNeverAnsweredFromTheListing) {
  const sim::Fid d = Lz4Dir("listed");
  auto c = g_.Client();
  // The listing caches the directory's own record for this caller.
  ASSERT_EQ(c->Readdirplus(g_.HandleOf(root_, Exp::Rw), 0, 4096, 32768).status, test::kOk);
  const Handle dir = g_.HandleOf(d, Exp::Rw);
  // Clearing the record here makes both counts below cover only the two GETATTR calls: the first
  // adds nothing, the second exactly one request.
  g_.Cluster().Record().Clear();
  ASSERT_EQ(c->Getattr(dir).status, test::kOk);
  EXPECT_EQ(g_.Count(kFs, GetattrProc), 0u) << "the directory itself comes from the listing";
  // Same directory and same caller as in the call before, only with the flag set. The size depends
  // on the rendered text, so the cached listing record must not be used for it.
  const test::GetattrReply a = c->Getattr(g_.HandleOf(d, Exp::Rw, F_DfsAttrsFile));
  EXPECT_EQ(a.attr.size, 85u);
  EXPECT_EQ(g_.Count(kFs, GetattrProc), 1u);
}

TEST_F(SpecialFilesTest, SetattrSucceedsWithoutEffect) {
  const sim::Fid d = Lz4Dir("sa");
  auto c = g_.Client();
  for (uint8_t flags : {uint8_t{F_DfsAttrsFile}, uint8_t{F_TierAttrsFile}}) {
    // The call reports success for both kinds of special file but carries no attributes from
    // before or after. A mode change must not reach the directory behind the handle, which the
    // count after the loop checks.
    const test::SetattrReply r = c->Setattr(g_.HandleOf(d, Exp::Rw, flags), test::Sattr().Mode(0600));
    EXPECT_EQ(r.status, test::kOk);
    EXPECT_FALSE(r.wcc.hasBefore);
    EXPECT_FALSE(r.wcc.hasAfter);
  }
  EXPECT_EQ(g_.Count(kFs, SetattrSUProc) + g_.Count(kFs, SetattrProc), 0u);
}

// ---- Writes of ".dfs_attributes" ----------------------------------------------------------

TEST_F(SpecialFilesTest, WrittenDefaultsGoToTheDirectorysMaster) {
  const sim::Fid d = Lz4Dir("w");
  const Handle h = g_.HandleOf(d, Exp::Rw, F_DfsAttrsFile);
  auto c = g_.Client();
  // Taken before the time is set back to 1000. If the fix-up were not sent, the later GETATTR
  // would show 1000 and fail the comparison with this value.
  const test::GetattrReply before = c->Getattr(g_.HandleOf(d, Exp::Rw));
  ASSERT_EQ(before.status, 0);
  {
    // The directory's own time, set back so that the fix-up's move shows.
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    g_.Cluster().model().Find(d)->mtime.sec = 1000;
  }
  ASSERT_EQ(g_.WriteStatus(h, "compression=TRUE\nCompression=lz4\nChunkSize=65536\n"), 0);
  // The first server listed for the directory's container is the one that must receive both
  // updates; its number forms the peer name, so server 1 would be "fs1".
  const int master = g_.Cluster().ServersOf(d.cid)[0];
  // The defaults, then the fix-up that moves the directory's modification time.
  const auto sent = g_.Cluster().Record().Find({"", kFs, SetattrSUProc});
  ASSERT_EQ(sent.size(), 2u);
  SetattrMsg fixUp;
  fixUp.set_setservermtime(true);
  SetattrMsg defaults;
  defaults.set_cancompress(true);
  defaults.set_compressortype(2);
  defaults.set_chunksize(65536);
  // Order matters here: the first request must carry the defaults and nothing else, the second
  // only the request for the server's own time.
  const SetattrMsg* want[] = {&defaults, &fixUp};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].peer, "fs" + std::to_string(master));
    SetattrRequest q;
    ASSERT_TRUE(sent[i].As(&q));
    EXPECT_EQ(q.node().cid(), d.cid);
    EXPECT_EQ(q.node().cinum(), d.cinum);
    EXPECT_EQ(q.node().uniq(), d.uniq);
    // The updates do not ask for attributes in return, and they carry the caller's credentials,
    // here uid 0.
    EXPECT_FALSE(q.needrespattrs());
    EXPECT_EQ(q.sattr().SerializeAsString(), want[i]->SerializeAsString());
    EXPECT_EQ(q.creds().uid(), 0u);
  }
  const test::GetattrReply after = c->Getattr(g_.HandleOf(d, Exp::Rw));
  ASSERT_EQ(after.status, 0);
  EXPECT_GE(after.attr.mtime.sec, before.attr.mtime.sec) << "the server's time, not 1000";
  // Read back: the new defaults.
  EXPECT_EQ(c->Read(h, 0, 4096).data,
            "# lines beginning with # are treated as comments\nCompression=lz4\nChunkSize=65536\n");
}

TEST_F(SpecialFilesTest, RefusedTextsSendNothing) {
  test::AceNamesForTest names;
  FileACEs aces;
  aces.add_aces()->set_accesstype(AceReadDir);
  aces.mutable_aces(0)->set_boolexp("u:0");
  const sim::Fid d = Lz4Dir("r", &aces);
  const Handle h = g_.HandleOf(d, Exp::Rw, F_DfsAttrsFile);
  auto c = g_.Client();
  // A single operand is rendered without parentheses. The text read back holds this entry line, so
  // writing it back unchanged is refused, whereas the text of a directory without entries would be
  // accepted.
  const std::string readBack = c->Read(h, 0, 4096).data;
  ASSERT_NE(readBack.find("readdir=u:root"), std::string::npos) << readBack;
  struct Case {
    std::string text;
    int nfs;
    size_t sent;  // a text that changes nothing still moves the directory's time
  } cases[] = {
      {"Compression=ZLIB", test::kInval, 0},  {"ChunkSize=64k", test::kInval, 0},
      {"Foo=1", test::kInval, 0},             {"Compression", test::kInval, 0},
      {"ChunkSize=0", test::kInval, 0},       {readBack, test::kInval, 0},
      {"# nothing\n# at all\n", test::kOk, 1},
  };
  for (const Case& k : cases) {
    g_.Cluster().Record().Clear();
    EXPECT_EQ(g_.WriteStatus(h, k.text), k.nfs) << k.text;
    // The total is compared as well as the count of the one procedure, so a refused text may not
    // cause any request at all, and the text of comments causes the fix-up alone.
    EXPECT_EQ(g_.Cluster().Record().Count(), k.sent) << k.text;
    EXPECT_EQ(g_.Count(kFs, SetattrSUProc), k.sent) << k.text;
  }
  // Through a read-only export the valid text is refused before anything is changed.
  g_.Cluster().Record().Clear();
  // The same write through the Rw export would be valid, so the status can only come from the
  // export being read-only.
  EXPECT_EQ(g_.WriteStatus(g_.HandleOf(d, Exp::Ro, F_DfsAttrsFile), "ChunkSize=65536"),
            test::kRofs);
  EXPECT_EQ(g_.Count(kFs, SetattrSUProc) + g_.Count(kFs, SetattrProc), 0u);
}

TEST_F(SpecialFilesTest, RejectedProcedure125IsSentAsProcedure2) {
  const sim::Fid d = Lz4Dir("old");
  // The file server rejects the newer procedure as such, which is different from answering it with
  // an error status: only the rejection leads to the older procedure.
  g_.Cluster().Faults().Add(sim::Fault::On(kFs, SetattrSUProc, sim::FaultAction::kReject, 0, -1));
  const Handle h = g_.HandleOf(d, Exp::Rw, F_DfsAttrsFile);
  ASSERT_EQ(g_.WriteStatus(h, "ChunkSize=65536"), 0);
  const auto su = g_.Cluster().Record().Find({"", kFs, SetattrSUProc});
  const auto old = g_.Cluster().Record().Find({"", kFs, SetattrProc});
  // The newer procedure is tried once. Its message is then sent again byte for byte under the
  // older number, and the fix-up already uses that number, which makes two requests there.
  ASSERT_EQ(su.size(), 1u);
  ASSERT_EQ(old.size(), 2u) << "the update again, then the fix-up";
  EXPECT_EQ(old[0].msg, su[0].msg);
  // The export remembers: the next update and its fix-up go straight to 2.
  ASSERT_EQ(g_.WriteStatus(h, "ChunkSize=131072"), 0);
  // The record was not cleared in between, so the counts are running totals: still 1 for the newer
  // procedure, and 2 + 2 = 4 for the older one.
  EXPECT_EQ(g_.Count(kFs, SetattrSUProc), 1u);
  EXPECT_EQ(g_.Count(kFs, SetattrProc), 4u);
  // A status the file server answers with is the WRITE's reason.
  g_.Cluster().Faults().Add(sim::Fault::On(kFs, SetattrProc, sim::FaultAction::kStatus, 13));
  EXPECT_EQ(g_.WriteStatus(h, "ChunkSize=65536"), test::kAcces);
}

// ---- Tier commands -------------------------------------------------------------------------

class TierCommandTest : public SpecialFilesTest {
 protected:
  // The base SetUp has to run first, because it resets the gateway and sets root_, under which the
  // volume is made. The record is cleared last so that the requests of this preparation are not
  // counted by the tests.
  void SetUp() override {
    SpecialFilesTest::SetUp();
    vol_ = g_.AddTierVolume("tv", root_);
    file_ = g_.Cluster().MakeFile(vol_, "data.csv", std::string(70000, 'd'));
    dir_ = g_.HandleOf(vol_, Exp::Rw, F_TierAttrsFile);
    g_.Cluster().Record().Clear();
  }
  // Writes the command to the tier file of the volume's root directory and returns the NFS status
  // of the WRITE. Handles belong to an export, so any export but Rw needs a handle of its own.
  int Command(const std::string& text, Exp e = Exp::Rw) {
    return g_.WriteStatus(e == Exp::Rw ? dir_ : g_.HandleOf(vol_, e, F_TierAttrsFile), text);
  }
  // Sets the status with which the simulated gateway answers transfers; it stays in force until it
  // is set again.
  void SetTransferStatus(int s) {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    g_.Cluster().GatewayService()->transferStatus = s;
  }

  sim::Fid vol_, file_;
  Handle dir_;
};

TEST_F(TierCommandTest, OffloadLooksUpFindsTheGatewayAndSends) {
  ASSERT_EQ(Command("offload data.csv\n"), test::kOk);
  const auto all = g_.Cluster().Record().Find();
  // Sequence numbers of the three steps, where 0 means not seen. For the lookup the first match is
  // kept, for the other two the last.
  uint64_t lookup = 0, gw = 0, transfer = 0;
  for (const sim::Request& r : all) {
    if (r.program == kFs && r.procedure == LookupProc && lookup == 0) lookup = r.seq;
    if (r.program == kLdb && r.procedure == vesk::VolumeTierGatewayProc) gw = r.seq;
    if (r.program == kGw && r.procedure == kg::FileTransferProc) transfer = r.seq;
  }
  ASSERT_NE(lookup, 0u);
  ASSERT_NE(gw, 0u);
  ASSERT_NE(transfer, 0u);
  // The name has to be resolved to a file id first, since the transfer request carries that id.
  // The gateway is asked for next, and only then can the transfer be sent.
  EXPECT_LT(lookup, gw);
  EXPECT_LT(gw, transfer);

  LookupRequest lq;
  ASSERT_TRUE(g_.Cluster().Record().Find({"", kFs, LookupProc})[0].As(&lq));
  EXPECT_EQ(lq.name(), "data.csv");
  EXPECT_EQ(lq.parent().cinum(), vol_.cinum);
  EXPECT_FALSE(lq.needrespattrs());

  // The volume id is found by comparing root container ids in the model. The expected request
  // fields are derived from it, so it must be known before they are checked.
  uint32_t volumeId = 0;
  {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    for (const auto& [id, v] : g_.Cluster().model().volumes) {
      if (v.rootCid == vol_.cid) volumeId = id;
    }
  }
  vesk::VolumeTierGatewayRequest vq;
  ASSERT_TRUE(g_.Cluster().Record().Find({"", kLdb, vesk::VolumeTierGatewayProc})[0].As(&vq));
  EXPECT_EQ(vq.volumeid(), static_cast<int32_t>(volumeId));
  EXPECT_TRUE(vq.needectierprops());

  const auto sent = g_.Cluster().Record().Find({"gw", kGw, kg::FileTransferProc});
  ASSERT_EQ(sent.size(), 1u);
  kg::FileTransferRequest q;
  ASSERT_TRUE(sent[0].As(&q));
  EXPECT_EQ(q.opcode(), kg::OFFLOAD);
  // The path is the file's name, an underscore and the three parts of its id joined by dots: a
  // file with id 2049, 16, 7 would be sent as "data.csv_2049.16.7".
  EXPECT_EQ(q.filepath(), "data.csv_" + std::to_string(file_.cid) + "." +
                              std::to_string(file_.cinum) + "." + std::to_string(file_.uniq));
  // The blocking flag must be present and false, not merely left out, while the transfer id must
  // be left out.
  EXPECT_TRUE(q.has_isblockingreq());
  EXPECT_FALSE(q.isblockingreq());
  EXPECT_FALSE(q.has_ftid());
  EXPECT_EQ(q.primaryfid().cid(), file_.cid);
  EXPECT_EQ(q.primaryfid().cinum(), file_.cinum);
  EXPECT_EQ(q.primaryfid().uniq(), file_.uniq);
  EXPECT_EQ(q.volid(), volumeId);
  EXPECT_EQ(q.creds().uid(), 0u);
  // The IPv4 loopback address as a number, because the client runs on the same host as the server.
  EXPECT_EQ(q.creds().clientip(), 0x7F000001u);

  // Every command word, one request each; the gateway is known from here on.
  for (const auto& [word, op] : {std::pair{"recall", kg::RECALL}, {"tierjobstatus", kg::STATUS},
                                 {"tierjobabort", kg::ABORT}}) {
    g_.Cluster().Record().Clear();
    // Status 1 is one of the success codes, so each WRITE below must return OK whatever the
    // command word.
    SetTransferStatus(1);
    EXPECT_EQ(Command(std::string(word) + " data.csv"), test::kOk) << word;
    const auto r = g_.Cluster().Record().Find({"gw", kGw, kg::FileTransferProc});
    ASSERT_EQ(r.size(), 1u) << word;
    ASSERT_TRUE(r[0].As(&q));
    EXPECT_EQ(q.opcode(), op);
    // The offload above already bound the volume to its gateway, so the location database must not
    // be asked again.
    EXPECT_EQ(g_.Count(kLdb, vesk::VolumeTierGatewayProc), 0u) << word;
  }
}

TEST_F(TierCommandTest, TransferStatusesAndRefusals) {
  struct Case {
    int transferStatus;
    int nfs;
  } cases[] = {{1, test::kOk},         {6, test::kExist}, {3, test::kNoEnt},
               {10, test::kNotEmpty},  {11, test::kAcces}, {12, test::kIo}};
  for (const Case& k : cases) {
    SetTransferStatus(k.transferStatus);
    // The status of the transfer reply becomes the status of the WRITE itself, so the client
    // learns of a refused transfer directly.
    EXPECT_EQ(Command("offload data.csv"), k.nfs) << k.transferStatus;
  }
  // Refused before anything is sent.
  for (const auto& [text, e, nfs] :
       {std::tuple{"OFFLOAD data.csv", Exp::Rw, test::kInval}, {"offload", Exp::Rw, test::kInval},
        {"offload ../x", Exp::Rw, test::kInval}, {"offload data.csv", Exp::Ro, test::kRofs}}) {
    g_.Cluster().Record().Clear();
    EXPECT_EQ(Command(text, e), nfs) << text;
    // A count of zero over all programs shows that the command line and the export are checked
    // before the name is looked up.
    EXPECT_EQ(g_.Cluster().Record().Count(), 0u) << text;
  }
  // A name the directory does not hold: the lookup says so, the gateway is not asked.
  g_.Cluster().Record().Clear();
  EXPECT_EQ(Command("offload missing.csv"), test::kNoEnt);
  EXPECT_EQ(g_.Count(kGw, kg::FileTransferProc), 0u);
}

TEST_F(TierCommandTest, GatewayTransportFailureIsRetried) {
  // The second Reset sets delays to 10 percent of their length. The volume, file and handle from
  // SetUp are used after it, so the test relies on Reset leaving them valid.
  g_.Reset(10);
  // Only the connection to the gateway is closed, and only for the first transfer; the second
  // attempt gets through, which gives the two requests expected below.
  sim::Fault f = sim::Fault::On(kGw, kg::FileTransferProc, sim::FaultAction::kClose);
  f.peer = "gw";
  g_.Cluster().Faults().Add(f);
  EXPECT_EQ(Command("offload data.csv"), test::kOk);
  const auto sent = g_.Cluster().Record().Find({"gw", kGw, kg::FileTransferProc});
  ASSERT_EQ(sent.size(), 2u);
  // The scaled delay is 300 ms; the bound of 250 ms leaves some room for timer and clock
  // differences.
  EXPECT_GE(sent[1].timeUs - sent[0].timeUs, 250000u);  // 3000 ms at 10 percent
}

}  // namespace
}  // namespace qorv::fs
