// MKDIR, SYMLINK, MKNOD, REMOVE, RMDIR, RENAME, LINK and READLINK against the NFS server of
// this process and the simulated cluster: libnfs's own file calls as a program makes them, with
// the peers' tree compared afterwards, and the raw calls for what they do not show (the
// requests the file servers got, the refusals made before asking them, the answers to their
// errors, the records the lookup caches drop).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <set>

#include "fs/proto/fileserver.pb.h"
#include "fs/proto/programs.h"
#include "fs/proto/vesk.pb.h"
#include "nfsd_namespace/libnfs_session.h"
#include "nfsd_namespace/namespace_gateway.h"

namespace qorv::fs {
namespace {

using test::Handle;
using test::NamespaceGateway;
using test::NfsRawClient;
using test::Sattr;

// NFS file types (ftype3).
enum : int { kNf3Reg = 1, kNf3Dir, kNf3Blk, kNf3Chr, kNf3Lnk, kNf3Sock, kNf3Fifo };

class NamespaceChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_.Reset();
    dir0_ =
        g_.Cluster().MakeDir(g_.Cluster().RootFid(),
                             ::testing::UnitTest::GetInstance()->current_test_info()->name(), 0777);
    dir_ = g_.C1(dir0_);
    c_ = g_.Client();
  }
  void TearDown() override { g_.ExpectIdle(); }

  // The requests of a file-server procedure, parsed.
  template <class M>
  std::vector<M> Sent(int proc) {
    std::vector<M> out;
    for (const sim::Request& r : g_.Cluster().Record().Find({"", kFileServerProgram, proc})) {
      M m;
      EXPECT_TRUE(r.As(&m));
      out.push_back(m);
    }
    return out;
  }

  // The names of a directory as the cluster holds it.
  std::set<std::string> Names(const sim::Fid& dir) {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    std::set<std::string> out;
    for (const auto& [name, e] : g_.Cluster().model().Find(dir)->entries) out.insert(name);
    return out;
  }
  // A copy of the object a name of a directory names.
  sim::Inode Named(const sim::Fid& dir, const std::string& name) {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    sim::Model& m = g_.Cluster().model();
    return *m.Find(m.Find(dir)->entries.at(name).fid);
  }

  static sim::Fault StatusFault(int proc, int status) {
    return sim::Fault::On(kFileServerProgram, proc, sim::FaultAction::kStatus, status);
  }
  // Every call of the procedure rejected: the caller sees ENOSYS.
  static sim::Fault Rejected(int proc) {
    return sim::Fault::On(kFileServerProgram, proc, sim::FaultAction::kReject, 0, -1);
  }

  NamespaceGateway& g_ = NamespaceGateway::Get();
  sim::Fid dir0_;
  Handle dir_;
  std::unique_ptr<NfsRawClient> c_;
};

// libnfs's file calls on a mounted export, as a program makes them, and the peers' tree after.
TEST_F(NamespaceChangeTest, LibnfsCallsBehaveAsOnALocalFileSystem) {
  test::LibnfsSession nfs;
  ASSERT_EQ(nfs.Mount(g_.Url("/qorv/c1")), 0) << nfs.Error();
  const std::string d =
      std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  auto path = [&d](const char* name) { return d + "/" + name; };

  EXPECT_EQ(nfs.Mkdir(path("sub")), 0) << nfs.Error();
  EXPECT_EQ(nfs.Symlink("target/x", path("ln")), 0) << nfs.Error();
  std::string text;
  EXPECT_EQ(nfs.Readlink(path("ln"), &text), 0) << nfs.Error();
  EXPECT_EQ(text, "target/x");
  EXPECT_EQ(nfs.Mknod(path("fifo"), S_IFIFO | 0640, 0, 0), 0) << nfs.Error();
  EXPECT_EQ(nfs.Mknod(path("chr"), S_IFCHR | 0600, 10, 200), 0) << nfs.Error();
  ASSERT_EQ(nfs.Creat(path("file"), 0644), 0) << nfs.Error();
  EXPECT_EQ(nfs.Link(path("file"), path("hard")), 0) << nfs.Error();
  EXPECT_EQ(nfs.Rename(path("file"), path("moved")), 0) << nfs.Error();
  EXPECT_EQ(nfs.Unlink(path("hard")), 0) << nfs.Error();
  EXPECT_EQ(nfs.Mkdir(path("gone")), 0) << nfs.Error();
  EXPECT_EQ(nfs.Rmdir(path("gone")), 0) << nfs.Error();
  // What is gone is gone; a directory with something in it stays.
  EXPECT_NE(nfs.Unlink(path("hard")), 0);
  EXPECT_EQ(nfs.Symlink("t", path("sub/in")), 0) << nfs.Error();
  EXPECT_NE(nfs.Rmdir(path("sub")), 0);

  test::LibnfsStat st;
  ASSERT_EQ(nfs.Stat(path("chr"), &st), 0) << nfs.Error();
  EXPECT_TRUE(S_ISCHR(st.mode));
  EXPECT_EQ(st.mode & 07777, 0600u);
  ASSERT_EQ(nfs.Stat(path("fifo"), &st), 0) << nfs.Error();
  EXPECT_TRUE(S_ISFIFO(st.mode));
  ASSERT_EQ(nfs.Stat(path("moved"), &st), 0) << nfs.Error();
  EXPECT_EQ(st.nlink, 1u);
  uint64_t blocks = 0, freeBlocks = 0;
  ASSERT_EQ(nfs.Statvfs(d, &blocks, &freeBlocks), 0) << nfs.Error();
  EXPECT_GT(blocks, 0u);
  EXPECT_LE(freeBlocks, blocks);

  EXPECT_EQ(Names(dir0_), (std::set<std::string>{"chr", "fifo", "ln", "moved", "sub"}));
  EXPECT_EQ(Named(dir0_, "ln").target, "target/x");
  const sim::Inode chr = Named(dir0_, "chr");
  EXPECT_EQ(chr.subtype, FSTDevChar);
  EXPECT_EQ(chr.major, 10);
  EXPECT_EQ(chr.minor, 200);
  EXPECT_EQ(Named(dir0_, "fifo").subtype, FSTDevPipe);
  EXPECT_EQ(Named(dir0_, "sub").type, FTDirectory);
  EXPECT_EQ(Named(dir0_, "moved").nlink, 1u);
}

// What MKNOD sends for each NFS type, and what it refuses without asking the cluster.
TEST_F(NamespaceChangeTest, MknodTypes) {
  struct Case {
    const char* name;
    int type;
    int status;
    int subtype;  // sent; 0: no request
    bool numbers;
  } cases[] = {
      {"chr", kNf3Chr, test::kOk, FSTDevChar, true},
      {"blk", kNf3Blk, test::kOk, FSTDevBlock, true},
      {"fifo", kNf3Fifo, test::kOk, FSTDevPipe, false},
      {"sock", kNf3Sock, test::kOk, FSTDevSocket, false},
      {"reg", kNf3Reg, test::kInval, 0, false},
      {"dir", kNf3Dir, test::kInval, 0, false},
      {"lnk", kNf3Lnk, test::kInval, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    g_.Cluster().Record().Clear();
    const test::CreateReply r = c_->Mknod(dir_, k.name, k.type, Sattr().Mode(0600), 10, 200);
    ASSERT_EQ(r.rpcError, "");
    EXPECT_EQ(r.status, k.status);
    const auto sent = Sent<CreateDevRequest>(CreateDevProc);
    if (k.subtype == 0) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].subtype(), k.subtype);
    EXPECT_EQ(sent[0].has_major(), k.numbers);
    EXPECT_EQ(sent[0].has_minor(), k.numbers);
    if (k.numbers) {
      EXPECT_EQ(sent[0].major(), 10);
      EXPECT_EQ(sent[0].minor(), 200);
    }
    EXPECT_TRUE(sent[0].needrespattrs());  // the reply reads them
    ASSERT_TRUE(r.hasAttr);
    EXPECT_EQ(r.attr.type, static_cast<uint32_t>(k.type));
    EXPECT_EQ(r.attr.mode & 07777, 0600u);
    if (k.numbers) {
      EXPECT_EQ(r.attr.rdev1, 10u);
      EXPECT_EQ(r.attr.rdev2, 200u);
    }
  }
  // A size travels (the file server refuses it for a pipe).
  g_.Cluster().Record().Clear();
  EXPECT_EQ(c_->Mknod(dir_, "sized", kNf3Fifo, Sattr().Size(0)).status, test::kInval);
  const auto sized = Sent<CreateDevRequest>(CreateDevProc);
  ASSERT_EQ(sized.size(), 1u);
  EXPECT_TRUE(sized[0].sattr().has_size64());
}

// MKDIR and SYMLINK: the reply names the new object; a size in their attributes is not sent.
TEST_F(NamespaceChangeTest, MkdirAndSymlinkReplies) {
  const test::CreateReply d = c_->Mkdir(dir_, "d", Sattr().Mode(0750).Size(7));
  ASSERT_EQ(d.status, test::kOk);
  ASSERT_TRUE(d.hasHandle && d.hasAttr);
  EXPECT_EQ(d.attr.type, static_cast<uint32_t>(kNf3Dir));
  EXPECT_EQ(d.attr.mode & 07777, 0750u);
  EXPECT_TRUE(d.dirWcc.hasBefore && d.dirWcc.hasAfter);
  EXPECT_EQ(c_->Getattr(d.handle).attr.type, static_cast<uint32_t>(kNf3Dir));
  const test::CreateReply l = c_->Symlink(dir_, "l", "target/x", Sattr().Size(7));
  ASSERT_EQ(l.status, test::kOk);
  ASSERT_TRUE(l.hasHandle);
  EXPECT_EQ(c_->Readlink(l.handle).target, "target/x");

  const auto mkdirs = Sent<MkdirRequest>(MkdirSUProc);
  ASSERT_EQ(mkdirs.size(), 1u);
  EXPECT_EQ(mkdirs[0].sattr().mode(), 0750u);
  EXPECT_FALSE(mkdirs[0].sattr().has_size64() || mkdirs[0].sattr().has_size());
  const auto links = Sent<SymlinkRequest>(SymlinkProc);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].symname(), "target/x");
  EXPECT_FALSE(links[0].sattr().has_size64() || links[0].sattr().has_size());

  // A name that exists: the status, and the directory's wcc when the file server gave one.
  const test::CreateReply again = c_->Mkdir(dir_, "d", Sattr());
  EXPECT_EQ(again.status, 17);
  EXPECT_FALSE(again.hasHandle);
}

// A file server without the newer mkdir procedure: the call goes again with the older one, and
// the export's MKDIR and SETATTR calls keep to the older ones for 128 requests together; the
// 129th tries the newer one again.
TEST_F(NamespaceChangeTest, MkdirFallsBackAndProbesAgainAfter128Requests) {
  g_.Cluster().Faults().Add(Rejected(MkdirSUProc));
  ASSERT_EQ(c_->Mkdir(dir_, "m0", Sattr()).status, test::kOk);
  EXPECT_EQ(g_.Count(kFileServerProgram, MkdirSUProc), 1u);
  EXPECT_EQ(g_.Count(kFileServerProgram, MkdirProc), 1u);  // the first of the 128

  const test::CreateReply m0 = c_->Mkdir(dir_, "m1", Sattr());
  ASSERT_EQ(m0.status, test::kOk);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(c_->Setattr(m0.handle, Sattr().Mode(0700)).status, test::kOk);
  for (int i = 2; i < 28; ++i) {
    ASSERT_EQ(c_->Mkdir(dir_, "m" + std::to_string(i), Sattr()).status, test::kOk);
  }
  EXPECT_EQ(g_.Count(kFileServerProgram, MkdirSUProc), 1u);
  EXPECT_EQ(g_.Count(kFileServerProgram, MkdirProc), 28u);
  EXPECT_EQ(g_.Count(kFileServerProgram, SetattrProc), 100u);
  EXPECT_EQ(g_.Count(kFileServerProgram, SetattrSUProc), 0u);

  // The 129th: the newer procedure (still refused, so once more the older one).
  ASSERT_EQ(c_->Mkdir(dir_, "m28", Sattr()).status, test::kOk);
  EXPECT_EQ(g_.Count(kFileServerProgram, MkdirSUProc), 2u);
  EXPECT_EQ(g_.Count(kFileServerProgram, MkdirProc), 29u);
}

// The special attribute files' names, the "/qorv" root, special-file handles, other exports
// and other containers: refused before any file server is asked.
TEST_F(NamespaceChangeTest, RefusedBeforeTheClusterIsAsked) {
  const sim::Fid file0 = g_.Cluster().MakeFile(dir0_, "f", "x");
  const Handle file = g_.C1(file0);
  const sim::Fid vol = g_.Cluster().AddVolume("v.refuse", dir0_, "vol");
  const Handle otherContainer = g_.C1(vol);
  const Handle otherExport = NamespaceGateway::HandleOf(dir0_, NamespaceGateway::ExportId("c2"));
  const Handle qorv = g_.SlashQorv();
  const Handle special =
      NamespaceGateway::HandleOf(dir0_, NamespaceGateway::ExportId("c1"), F_DfsAttrsFile);
  g_.Cluster().Record().Clear();
  NfsRawClient& c = *c_;
  const Handle d = dir_;
  struct Case {
    const char* what;
    std::function<int()> call;
    int status;
  } cases[] = {
      {"CREATE .tier_attributes",
       [&] { return c.Create(d, ".tier_attributes", 0, Sattr()).status; }, test::kPerm},
      {"MKDIR .dfs_attributes", [&] { return c.Mkdir(d, ".dfs_attributes", Sattr()).status; },
       test::kPerm},
      {"SYMLINK .dfs_attributes",
       [&] { return c.Symlink(d, ".dfs_attributes", "t", Sattr()).status; }, test::kPerm},
      {"MKNOD .tier_attributes",
       [&] { return c.Mknod(d, ".tier_attributes", kNf3Fifo, Sattr()).status; }, test::kPerm},
      {"REMOVE .dfs_attributes", [&] { return c.Remove(d, ".dfs_attributes").status; },
       test::kPerm},
      {"RENAME from .dfs_attributes", [&] { return c.Rename(d, ".dfs_attributes", d, "x").status; },
       test::kPerm},
      {"RENAME to .tier_attributes", [&] { return c.Rename(d, "f", d, ".tier_attributes").status; },
       test::kPerm},
      {"LINK as .dfs_attributes", [&] { return c.Link(file, d, ".dfs_attributes").status; },
       test::kPerm},
      {"MKDIR in /qorv", [&] { return c.Mkdir(qorv, "x", Sattr()).status; }, test::kPerm},
      {"SYMLINK in /qorv", [&] { return c.Symlink(qorv, "x", "t", Sattr()).status; }, test::kPerm},
      {"MKNOD in /qorv", [&] { return c.Mknod(qorv, "x", kNf3Fifo, Sattr()).status; }, test::kPerm},
      {"RMDIR in /qorv", [&] { return c.Rmdir(qorv, "c1").status; }, test::kPerm},
      {"RENAME out of /qorv", [&] { return c.Rename(qorv, "c1", d, "x").status; }, test::kPerm},
      {"RENAME into /qorv", [&] { return c.Rename(d, "f", qorv, "x").status; }, test::kPerm},
      {"RENAME into a special file", [&] { return c.Rename(d, "f", special, "x").status; },
       test::kPerm},
      {"MKDIR in a special file", [&] { return c.Mkdir(special, "x", Sattr()).status; },
       test::kPerm},
      {"RENAME into another export", [&] { return c.Rename(d, "f", otherExport, "x").status; },
       test::kXdev},
      {"LINK into another export", [&] { return c.Link(file, otherExport, "x").status; },
       test::kXdev},
      {"LINK into another container", [&] { return c.Link(file, otherContainer, "x").status; },
       test::kXdev},
      {"LINK into /qorv", [&] { return c.Link(file, qorv, "x").status; }, test::kPerm},
      {"REMOVE with a 19-byte handle",
       [&] { return c.Remove(Handle(d.begin(), d.end() - 1), "f").status; }, test::kBadHandle},
      {"RENAME to a 19-byte handle",
       [&] { return c.Rename(d, "f", Handle(d.begin(), d.end() - 1), "x").status; },
       test::kBadHandle},
      {"READLINK of a 19-byte handle",
       [&] { return c.Readlink(Handle(d.begin(), d.end() - 1)).status; }, test::kBadHandle},
      {"FSSTAT of a 19-byte handle",
       [&] { return c.Fsstat(Handle(d.begin(), d.end() - 1)).status; }, test::kBadHandle},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.call(), k.status);
  }
  EXPECT_EQ(g_.Cluster().Record().Count({"", kFileServerProgram, -1}), 0u);
  EXPECT_EQ(Names(dir0_), (std::set<std::string>{"f", "vol"}));

  // RMDIR of a directory of that name is the file server's to judge.
  EXPECT_EQ(c.Rmdir(d, ".dfs_attributes").status, test::kNoEnt);
  EXPECT_EQ(g_.Count(kFileServerProgram, RmdirProc), 1u);
}

// The file server's refusals: REMOVE answers without wcc, RMDIR with the response's; a LINK the
// file server does not know is not tried elsewhere; READLINK's status 3 is an answer.
TEST_F(NamespaceChangeTest, FileServerRefusals) {
  g_.Cluster().MakeDir(g_.Cluster().MakeDir(dir0_, "full"), "inner");
  const test::WccReply rm = c_->Remove(dir_, "missing");
  EXPECT_EQ(rm.status, test::kNoEnt);
  EXPECT_FALSE(rm.dirWcc.hasBefore || rm.dirWcc.hasAfter);
  const test::WccReply rd = c_->Rmdir(dir_, "full");
  EXPECT_EQ(rd.status, test::kNotEmpty);
  EXPECT_TRUE(rd.dirWcc.hasBefore);
  EXPECT_TRUE(rd.dirWcc.hasAfter);
  EXPECT_EQ(Names(dir0_), (std::set<std::string>{"full"}));

  const sim::Fid f = g_.Cluster().MakeFile(dir0_, "f", "x");
  g_.Cluster().Faults().Add(Rejected(HardLinkProc));
  const test::LinkReply ln = c_->Link(g_.C1(f), dir_, "l");
  EXPECT_EQ(ln.status, test::kIo);
  EXPECT_FALSE(ln.hasAttr || ln.dirWcc.hasBefore || ln.dirWcc.hasAfter);
  EXPECT_EQ(g_.Count(kFileServerProgram, HardLinkProc), 1u);

  const test::CreateReply sl = c_->Symlink(dir_, "s", "t", Sattr());
  ASSERT_EQ(sl.status, test::kOk);
  g_.Cluster().Faults().Add(StatusFault(ReadlinkProc, 3));
  EXPECT_EQ(c_->Readlink(sl.handle).status, test::kServerFault);
  EXPECT_EQ(g_.Count(kFileServerProgram, ReadlinkProc), 1u);
  EXPECT_EQ(g_.Count(kVeskProgram, vesk::ContainerOnFileServerFailProc), 0u);
  // Status 0 without a text: NFS3ERR_INVAL, and no attributes.
  g_.Cluster().Faults().Add(StatusFault(ReadlinkProc, 0));
  const test::ReadlinkReply empty = c_->Readlink(sl.handle);
  EXPECT_EQ(empty.status, test::kInval);
  EXPECT_FALSE(empty.hasAttr);
}

// A table object's link text is the gateway's own; no readlink request is sent for it.
TEST_F(NamespaceChangeTest, ReadlinkOfATableObject) {
  {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    g_.Cluster().model().NewInodeAt({2049, 16, 1234}, FTKvstore, 0644);
  }
  const Handle table =
      NamespaceGateway::HandleOf({2049, 16, 1234}, NamespaceGateway::ExportId("c1"), F_QorvTable);
  const test::ReadlinkReply r = c_->Readlink(table);
  ASSERT_EQ(r.rpcError, "");
  EXPECT_EQ(r.status, test::kOk);
  EXPECT_EQ(r.target, "qorv::table::2049.16.1234");
  ASSERT_TRUE(r.hasAttr);
  EXPECT_EQ(r.attr.type, static_cast<uint32_t>(kNf3Lnk));
  EXPECT_EQ(g_.Count(kFileServerProgram, ReadlinkProc), 0u);
  EXPECT_EQ(g_.Count(kFileServerProgram, GetattrProc), 1u);
  // One that cannot be read: its status.
  const Handle gone =
      NamespaceGateway::HandleOf({2049, 16, 4321}, NamespaceGateway::ExportId("c1"), F_QorvTable);
  EXPECT_EQ(c_->Readlink(gone).status, test::kStale);
}

// A link text longer than an NFS path may be is refused, not sent.
TEST_F(NamespaceChangeTest, ReadlinkOfATextTooLong) {
  sim::Fid l;
  {
    std::lock_guard<std::mutex> lk(g_.Cluster().model().mu);
    sim::Model& m = g_.Cluster().model();
    sim::Inode& n = m.NewInode(dir0_.cid, FTSymlink, 0777, 0, 0);
    n.target = std::string(4097, 'a');
    n.parent = dir0_;
    m.Link(*m.Find(dir0_), "long", n.fid);
    l = n.fid;
  }
  EXPECT_EQ(c_->Readlink(g_.C1(l)).status, test::kNameTooLong);
}

// After a listing, LOOKUP and GETATTR are answered from the lookup caches; a RENAME drops the
// records of both names and both directories, so that they reach the file server again.
TEST_F(NamespaceChangeTest, RenameDropsTheRecordsItMakesWrong) {
  g_.Cluster().MakeFile(g_.Cluster().MakeDir(dir0_, "d", 0777), "a", "x");
  const Handle d = c_->Lookup(dir_, "d").object;
  ASSERT_EQ(c_->Readdirplus(dir_, 0, 4096, 65536).status, test::kOk);
  ASSERT_EQ(c_->Readdirplus(d, 0, 4096, 65536).status, test::kOk);
  g_.Cluster().Record().Clear();
  ASSERT_EQ(c_->Lookup(d, "a").status, test::kOk);
  ASSERT_EQ(c_->Getattr(d).status, test::kOk);
  ASSERT_EQ(g_.Count(kFileServerProgram, LookupProc), 0u) << "the listing's records should answer";
  ASSERT_EQ(g_.Count(kFileServerProgram, GetattrProc), 0u);

  const test::RenameReply r = c_->Rename(d, "a", d, "b");
  ASSERT_EQ(r.status, test::kOk);
  EXPECT_TRUE(r.fromWcc.hasBefore && r.fromWcc.hasAfter);
  EXPECT_TRUE(r.toWcc.hasBefore && r.toWcc.hasAfter);
  EXPECT_EQ(c_->Lookup(d, "a").status, test::kNoEnt);
  EXPECT_EQ(c_->Lookup(d, "b").status, test::kOk);
  EXPECT_EQ(c_->Getattr(d).status, test::kOk);
  EXPECT_EQ(g_.Count(kFileServerProgram, LookupProc), 2u);
  EXPECT_EQ(g_.Count(kFileServerProgram, GetattrProc), 1u);
}

}  // namespace
}  // namespace qorv::fs
