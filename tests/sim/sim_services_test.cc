// The project's RPC runtime drives every procedure of the location database and of the file
// servers' namespace, one table of calls per service, and the record keeps what each received.
#include <functional>

#include "fs/proto/fileserver.pb.h"
#include "fs/proto/vesk.pb.h"
#include "sim/sim_test_util.h"

namespace qorv::fs::sim {
namespace {

namespace vk = ::qorv::fs::vesk;

// One step of a table-driven test: a label for failure messages and the closure that makes the
// calls and checks them. The closures capture the test's locals by reference, so a table must not
// outlive the test body that builds it.
struct Row {
  const char* what;
  std::function<void()> run;
};

// Runs the rows in table order, which matters because later rows use state that earlier ones left
// behind. A failed ASSERT inside a row returns from that row's closure only, so the remaining rows
// still run and may then fail as a consequence; read the first failure first.
void RunRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.run();
  }
}

using SimServices = SimTest;

// Sends the calls to one node of the location database and afterwards compares the request record
// with what was sent. The volume, the interval and the queued command are set up first because the
// rows take them as given.
TEST_F(SimServices, LocationDatabaseAnswersEveryProcedure) {
  const Fid root = cluster_.RootFid();
  const Fid tiered = cluster_.AddVolume("vol.tiered", root, "tiered", true);
  const int master = MasterOf(root.cid);
  {
    // The location database's replies are read under the model's lock. The inner scope releases it
    // before the first call, since a handler waiting for the same mutex could not answer while the
    // test held it.
    std::lock_guard<std::mutex> l(cluster_.model().mu);
    cluster_.LocationDbReplies().heartbeatIntervalMs = 5000;
    vk::FileServerCommand cmd;
    cmd.set_work(vk::FileServerCommand_FileServerWork_SERVER_REGISTRATION);
    // One command is queued, so the heartbeat row must see it in its first reply and an empty list
    // in its second.
    cluster_.LocationDbReplies().heartbeatCommands.push_back(cmd);
  }
  // Any node answers; the second one here.
  RpcBinding* ldb = Client().Bind(cluster_.LocationDb(1));
  const std::vector<Row> rows = {
      {"registration carries the support field",
       [&] {
         vk::FileServerRegisterRequest q;
         q.set_fileserverid(0x1234);
         q.set_hostname("gw1");
         q.set_shareway(true);
         q.set_registerasclient(true);
         auto a = Ask<vk::FileServerRegisterResponse>(ldb, 2345, vk::FileServerRegisterProc, q);
         // Two results are checked: err tells whether the RPC itself went through, and status
         // inside the reply is the service's own answer. A reply is worth reading only when err is
         // 0.
         ASSERT_EQ(a.err, 0);
         EXPECT_EQ(a.reply.status(), 0);
         EXPECT_TRUE(a.reply.has_istetherdsupported());
       }},
      {"heartbeat: interval and the queued command, once",
       [&] {
         vk::FileServerHeartbeatRequest q;
         q.set_fileserverid(0x1234);
         auto a = Ask<vk::FileServerHeartbeatResponse>(ldb, 2345, vk::FileServerHeartbeatProc, q);
         ASSERT_EQ(a.err, 0);
         EXPECT_EQ(a.reply.heartbeatintervalmillisec(), 5000u);
         // This has to be an ASSERT, because the next check indexes element 0 and that is valid
         // only if the list has one.
         ASSERT_EQ(a.reply.fileservercmds_size(), 1);
         EXPECT_EQ(a.reply.fileservercmds(0).work(),
                   vk::FileServerCommand_FileServerWork_SERVER_REGISTRATION);
         // The same request again: the queue was drained by the first reply, so a command is
         // delivered once and not repeated with each heartbeat.
         a = Ask<vk::FileServerHeartbeatResponse>(ldb, 2345, vk::FileServerHeartbeatProc, q);
         EXPECT_EQ(a.reply.fileservercmds_size(), 0);
       }},
      {"container lookup: master and active servers with addresses",
       [&] {
         vk::ContainerLookupRequest q;
         q.add_containerid(static_cast<int32_t>(root.cid));
         auto a = Ask<vk::ContainerLookupResponse>(ldb, 2345, vk::ContainerLookupProc, q);
         ASSERT_EQ(a.err, 0);
         ASSERT_EQ(a.reply.containers_size(), 1);
         const vk::ContainerInfo& c = a.reply.containers(0);
         EXPECT_EQ(c.containerid(), static_cast<int32_t>(root.cid));
         // The message holds the address as a signed 32-bit number, so one with its top bit set
         // reads as negative. The cast brings it back to the unsigned form that Ip() is compared
         // in.
         EXPECT_EQ(static_cast<uint32_t>(c.mserver().ips(0).host()),
                   cluster_.FileServer(master).Ip());
         EXPECT_EQ(c.mserver().ips(0).port(), cluster_.FileServer(master).Port());
         // Three is also the number of holders the replica test below asserts for the root
         // container, and that count includes the master.
         EXPECT_EQ(c.aservers_size(), 3);
         // Overwrites the first id in the repeated field instead of adding a second, so the
         // request asks for container 99 alone. No such container exists, and the reply's status
         // is 2, the same number as kENOENT.
         q.set_containerid(0, 99);
         EXPECT_EQ(Ask<vk::ContainerLookupResponse>(ldb, 2345, 4, q).reply.status(), 2);
       }},
      {"failure report answers the container",
       [&] {
         vk::ContainerOnFileServerFailRequest q;
         q.set_containerid(static_cast<int32_t>(root.cid));
         // The report identifies the failed server by its address alone; no port is set. The
         // answer is still the container's record, so the caller needs no separate lookup after
         // reporting.
         q.mutable_fileserver()->set_host(static_cast<int32_t>(cluster_.FileServer(master).Ip()));
         auto a = Ask<vk::ContainerOnFileServerFailResponse>(
             ldb, 2345, vk::ContainerOnFileServerFailProc, q);
         ASSERT_EQ(a.err, 0);
         EXPECT_EQ(a.reply.status(), 0);
         EXPECT_EQ(a.reply.container().containerid(), static_cast<int32_t>(root.cid));
       }},
      {"root lookup of the cluster root and of a volume",
       [&] {
         vk::ContainerRootLookupRequest q;
         q.set_rootpath("qorv.cluster.root");
         q.set_wantclienttopo(true);
         auto a = Ask<vk::ContainerRootLookupResponse>(ldb, 2345, vk::ContainerRootLookupProc, q);
         ASSERT_EQ(a.err, 0);
         EXPECT_EQ(a.reply.container().containerid(), static_cast<int32_t>(root.cid));
         EXPECT_FALSE(a.reply.clienttopo().empty());
         q.set_rootpath("vol.tiered");
         a = Ask<vk::ContainerRootLookupResponse>(ldb, 2345, 5, q);
         EXPECT_EQ(a.reply.container().containerid(), static_cast<int32_t>(tiered.cid));
         q.set_rootpath("no.such.volume");
         EXPECT_EQ(Ask<vk::ContainerRootLookupResponse>(ldb, 2345, 5, q).reply.status(), 2);
       }},
      {"volume lookup with the cluster's figures",
       [&] {
         vk::VolumeLookupRequest q;
         // The volume is found here by the id of its root container, whereas the row before finds
         // it by name. Both lead to the same volume, which the name check below confirms.
         q.set_rootcid(static_cast<int32_t>(root.cid));
         q.set_needclusterinfo(true);
         auto a = Ask<vk::VolumeLookupResponse>(ldb, 2345, vk::VolumeLookupProc, q);
         ASSERT_EQ(a.err, 0);
         EXPECT_EQ(a.reply.volinfo().volproperties().volumename(), "qorv.cluster.root");
         // Strictly greater, so the cluster must report some space as occupied. The next row
         // checks the exact sum: capacity equals occupied plus free.
         EXPECT_GT(a.reply.clustercapacitysizemb(), a.reply.clusterfreesizemb());
         q.set_rootcid(99);
         EXPECT_EQ(Ask<vk::VolumeLookupResponse>(ldb, 2345, 16, q).reply.status(), 2);
       }},
      {"cluster figures",
       [&] {
         vk::ClusterInfoRequest q;
         q.set_diskusageonly(true);
         auto a = Ask<vk::ClusterInfoResponse>(ldb, 2345, vk::ClusterInfoProc, q);
         ASSERT_EQ(a.err, 0);
         EXPECT_EQ(a.reply.clustercapacitysizemb(),
                   a.reply.clusteroccupiedsizemb() + a.reply.clusterfreesizemb());
       }},
      {"the tier gateway of a tiered volume, none for the root volume",
       [&] {
         vk::VolumeTierGatewayRequest q;
         uint32_t vid = 0;
         {
           // The gateway lookup wants a volume id, but the test only has the Fid of the volume's
           // root, so the id is read from the model. The lock covers just that read and is dropped
           // before the call.
           std::lock_guard<std::mutex> l(cluster_.model().mu);
           vid = cluster_.model().VolumeOf(tiered.cid)->id;
         }
         q.set_volumeid(static_cast<int32_t>(vid));
         q.set_needectierprops(true);
         auto a = Ask<vk::VolumeTierGatewayResponse>(ldb, 2345, vk::VolumeTierGatewayProc, q);
         ASSERT_EQ(a.err, 0);
         ASSERT_EQ(a.reply.gatewayinfo().serveraddresses_size(), 1);
         EXPECT_EQ(static_cast<uint32_t>(a.reply.gatewayinfo().serveraddresses(0).host()),
                   cluster_.TierGateway()->Ip());
         // The gateway's port sits beside the address list, not inside each address as in the
         // container lookup's reply.
         EXPECT_EQ(a.reply.gatewayinfo().port(), cluster_.TierGateway()->Port());
         q.set_volumeid(1);
         EXPECT_EQ(Ask<vk::VolumeTierGatewayResponse>(ldb, 2345, 260, q).reply.status(), 2);
       }},
  };
  RunRows(rows);
  // The record holds every call, in order, on the node that was asked.
  const std::vector<Request> seen = cluster_.Record().Find(RequestFilter::OfPeer("ldb1"));
  // A lower bound, because several rows call more than once: the 8 rows make 14 calls in all. It
  // also guards front() below, which is undefined on an empty vector.
  ASSERT_GE(seen.size(), rows.size());
  EXPECT_EQ(seen.front().procedure, 31u);
  vk::FileServerRegisterRequest reg;
  // Decodes the recorded request back into its message type, which shows that the record keeps the
  // request's content and not just its numbers.
  ASSERT_TRUE(seen.front().As(&reg));
  EXPECT_EQ(reg.hostname(), "gw1");
  // The calls went to node 1, so node 0 must have none: each request is recorded under the peer
  // that received it.
  EXPECT_EQ(cluster_.Record().Count(RequestFilter::OfPeer("ldb0")), 0u);
}

TEST_F(SimServices, RegistrationWithoutSupportFieldWhenToldSo) {
  {
    std::lock_guard<std::mutex> l(cluster_.model().mu);
    cluster_.LocationDbReplies().supportField = false;
  }
  vk::FileServerRegisterRequest q;
  // This asks node 0 where the test above asked node 1. The reply settings belong to the cluster,
  // not to a single node, so the change shows on either one.
  auto a = Ask<vk::FileServerRegisterResponse>(Client().Bind(cluster_.LocationDb(0)), 2345, 31, q);
  ASSERT_EQ(a.err, 0);
  EXPECT_EQ(a.reply.status(), 0);
  EXPECT_FALSE(a.reply.has_istetherdsupported());
}

// The namespace procedures in the order a client would use them, each against the master of
// the root volume's container, with the caller's credentials deciding what is allowed.
TEST_F(SimServices, FileServerNamespaceProcedures) {
  const Fid root = cluster_.RootFid();
  // Mode 0777 lets any caller create entries here, while the root's 0755 stops alice. The secret
  // file is 0600 and owned by 0:0, so neither alice nor bob has any permission bits on it.
  const Fid pub = cluster_.MakeDir(root, "pub", 0777);
  const Fid secret = cluster_.MakeFile(root, "secret", "top", 0600, 0, 0);
  RpcBinding* fs = ToMaster(root.cid);
  const CredentialsMsg alice = Creds(1000, {1000});
  const CredentialsMsg bob = Creds(1001, {1001});
  // Filled in by the mkdir, create and symlink rows and read by the rows after them. The closures
  // hold references because these are still empty when the table is built; moving a row ahead of
  // the one that fills its Fid breaks it.
  Fid dir, file, link;
  uint64_t lastCookie = 0;
  const std::vector<Row> rows = {
      {"getattr of the root: both time fields",
       [&] {
         GetattrRequest q;
         *q.mutable_node() = Msg(root);
         *q.mutable_creds() = alice;
         auto a = Ask<GetattrResponse>(fs, 28, GetattrProc, q);
         ASSERT_EQ(a.err, 0);
         EXPECT_EQ(a.reply.status(), 0);
         EXPECT_EQ(a.reply.attr().type(), FTDirectory);
         EXPECT_TRUE(a.reply.attr().mtime().has_sec() && a.reply.attr().mtime().has_husec());
         *q.mutable_node() = Msg({root.cid, 999, 9});
         // The server holds the container but no such object, so the answer is kESTALE and not
         // kENODEV, which is about the container.
         EXPECT_EQ(Ask<GetattrResponse>(fs, 28, 1, q).reply.status(), kESTALE);
       }},
      {"mkdir as alice, refused in the root (0755) and allowed in pub (0777)",
       [&] {
         MkdirRequest q;
         *q.mutable_parent() = Msg(root);
         q.set_name("d");
         q.set_needrespattrs(true);
         *q.mutable_creds() = alice;
         EXPECT_EQ(Ask<MkdirResponse>(fs, 28, MkdirSUProc, q).reply.status(), kEACCES);
         *q.mutable_parent() = Msg(pub);
         auto a = Ask<MkdirResponse>(fs, 28, MkdirSUProc, q);
         ASSERT_EQ(a.reply.status(), 0);
         dir = FromMsg(a.reply.child());
         EXPECT_EQ(a.reply.postchildattr().uid(), 1000u);
         // An empty directory has 2 links, its own entry and its \".\"; the new child's \"..\"
         // adds the third.
         EXPECT_EQ(a.reply.postparentattr().nlink(), 3u);
         // The same name through the other mkdir procedure: both work on one namespace, so the
         // directory made a moment ago is found.
         EXPECT_EQ(Ask<MkdirResponse>(fs, 28, MkdirProc, q).reply.status(), kEEXIST);
       }},
      {"create, then the same name again",
       [&] {
         CreateRequest q;
         *q.mutable_parent() = Msg(dir);
         q.set_name("f");
         q.set_needrespattrs(true);
         q.mutable_sattr()->set_mode(0640);
         *q.mutable_creds() = alice;
         auto a = Ask<CreateResponse>(fs, 28, CreateProc, q);
         ASSERT_EQ(a.reply.status(), 0);
         file = FromMsg(a.reply.child());
         EXPECT_EQ(a.reply.postchildattr().mode(), 0640u);
         EXPECT_TRUE(a.reply.has_preparentattr());
         EXPECT_EQ(Ask<CreateResponse>(fs, 28, CreateProc, q).reply.status(), kEEXIST);
         // A name is a single path component, so a slash makes it invalid whether or not \"a\"
         // exists.
         q.set_name("a/b");
         EXPECT_EQ(Ask<CreateResponse>(fs, 28, CreateProc, q).reply.status(), kEINVAL);
       }},
      {"lookup: found, missing, refused to bob without search permission",
       [&] {
         LookupRequest q;
         *q.mutable_parent() = Msg(dir);
         q.set_name("f");
         q.set_needrespattrs(true);
         *q.mutable_creds() = alice;
         auto a = Ask<LookupResponse>(fs, 28, LookupProc, q);
         ASSERT_EQ(a.reply.status(), 0);
         EXPECT_EQ(FromMsg(a.reply.child()), file);
         EXPECT_EQ(a.reply.parentattr().type(), FTDirectory);
         q.set_name("nope");
         EXPECT_EQ(Ask<LookupResponse>(fs, 28, 8, q).reply.status(), kENOENT);
         // Dot-dot resolves to the directory's parent, and dir was created in pub.
         q.set_name("..");
         EXPECT_EQ(FromMsg(Ask<LookupResponse>(fs, 28, 8, q).reply.child()), pub);
       }},
      {"setattr: the owner may chmod, bob may not, nobody but root gives files away",
       [&] {
         SetattrRequest q;
         *q.mutable_node() = Msg(file);
         q.mutable_sattr()->set_mode(0644);
         q.set_needrespattrs(true);
         *q.mutable_creds() = bob;
         EXPECT_EQ(Ask<SetattrResponse>(fs, 28, SetattrSUProc, q).reply.status(), kEPERM);
         *q.mutable_creds() = alice;
         auto a = Ask<SetattrResponse>(fs, 28, SetattrSUProc, q);
         EXPECT_EQ(a.reply.status(), 0);
         EXPECT_EQ(a.reply.attr().mode(), 0644u);
         // The request still carries mode 0644, which alice may set on her own file; adding the
         // uid is what gets the whole call refused.
         q.mutable_sattr()->set_uid(1001);
         EXPECT_EQ(Ask<SetattrResponse>(fs, 28, SetattrProc, q).reply.status(), kEPERM);
         *q.mutable_creds() = Creds(0);
         // From here on the file belongs to 1001 with mode 0644. Alice can still link, rename and
         // unlink it in later rows because those change the directory, which she owns.
         EXPECT_EQ(Ask<SetattrResponse>(fs, 28, SetattrProc, q).reply.attr().uid(), 1001u);
       }},
      {"permission: the bits granted follow the mode",
       [&] {
         PermissionRequest q;
         *q.mutable_fid() = Msg(secret);
         q.set_access(0x3f);
         *q.mutable_creds() = alice;
         EXPECT_EQ(Ask<PermissionResponse>(fs, 28, PermissionProc, q).reply.access(), 0u);
         *q.mutable_creds() = Creds(0);
         // Of the 0x3f asked for, a file gets 0x2d, which leaves out 0x02 and 0x10. The directory
         // below gets 0x1f, which leaves out only 0x20: the bits that can be granted depend on the
         // object's type as well as its mode.
         EXPECT_EQ(Ask<PermissionResponse>(fs, 28, 3, q).reply.access(), 0x2du);  // a file's bits
         *q.mutable_fid() = Msg(pub);
         *q.mutable_creds() = bob;
         EXPECT_EQ(Ask<PermissionResponse>(fs, 28, 3, q).reply.access(), 0x1fu);
       }},
      {"symlink and readlink",
       [&] {
         SymlinkRequest q;
         *q.mutable_parent() = Msg(dir);
         q.set_name("l");
         // The target is stored as plain text and not resolved. No row creates pub/target, so the
         // link dangles, yet it is accepted and read back unchanged.
         q.set_symname("../target");
         q.set_needrespattrs(true);
         *q.mutable_creds() = alice;
         auto a = Ask<SymlinkResponse>(fs, 28, SymlinkProc, q);
         ASSERT_EQ(a.reply.status(), 0);
         link = FromMsg(a.reply.child());
         ReadlinkRequest r;
         *r.mutable_node() = Msg(link);
         EXPECT_EQ(Ask<ReadlinkResponse>(fs, 28, ReadlinkProc, r).reply.symname(), "../target");
         *r.mutable_node() = Msg(file);
         EXPECT_EQ(Ask<ReadlinkResponse>(fs, 28, 17, r).reply.status(), kEINVAL);
       }},
      {"devices",
       [&] {
         CreateDevRequest q;
         *q.mutable_parent() = Msg(dir);
         q.set_name("tty");
         q.set_subtype(FSTDevChar);
         q.set_major(4);
         q.set_minor(1);
         q.set_needrespattrs(true);
         *q.mutable_creds() = alice;
         auto a = Ask<CreateDevResponse>(fs, 28, CreateDevProc, q);
         ASSERT_EQ(a.reply.status(), 0);
         EXPECT_EQ(a.reply.postchildattr().type(), FTDevice);
         EXPECT_EQ(a.reply.postchildattr().major(), 4);
       }},
      {"hard link: nlink grows, directories refused",
       [&] {
         HardLinkRequest q;
         *q.mutable_sourcefid() = Msg(file);
         *q.mutable_targetdirfid() = Msg(dir);
         q.set_linkname("f2");
         q.set_needrespattrs(true);
         *q.mutable_creds() = alice;
         auto a = Ask<HardLinkResponse>(fs, 28, HardLinkProc, q);
         EXPECT_EQ(a.reply.status(), 0);
         // The file had one name, f; f2 is the second, so the count goes from 1 to 2. The last row
         // relies on both names having to go before the object does.
         EXPECT_EQ(a.reply.postsourceattr().nlink(), 2u);
         *q.mutable_sourcefid() = Msg(dir);
         q.set_linkname("d2");
         EXPECT_EQ(Ask<HardLinkResponse>(fs, 28, 181, q).reply.status(), kEPERM);
       }},
      {"readdir pages within bytecount with stable cookies",
       [&] {
         ReaddirRequest q;
         *q.mutable_parent() = Msg(dir);
         q.set_bytecount(120 + 2 * 28);  // room for two short entries
         q.set_needrespattrsparent(true);
         *q.mutable_creds() = alice;
         std::vector<std::string> names;
         // The bound ends the loop if eod is not reported. Six names at two per page need at least
         // three pages, so ten is ample.
         for (int page = 0; page < 10; ++page) {
           auto a = Ask<ReaddirResponse>(fs, 28, ReaddirProc, q);
           ASSERT_EQ(a.reply.status(), 0);
           ASSERT_LE(a.reply.ent_size(), 2);
           for (const ReaddirEnt& e : a.reply.ent()) {
             names.push_back(e.name());
             // The request's cookie marks where the page starts, and entries must lie beyond it,
             // or a page would repeat names already listed. The last entry's cookie becomes the
             // next request's starting point.
             EXPECT_GT(e.cookie(), q.cookie());
             lastCookie = e.cookie();
           }
           if (a.reply.eod()) break;
           q.set_cookie(lastCookie);
         }
         // The order is that of creation, not of the alphabet: the two dot entries, then f, l and
         // tty, and f2 from the hard link row at the end.
         EXPECT_EQ(names, (std::vector<std::string>{".", "..", "f", "l", "tty", "f2"}));
       }},
      {"rename keeps the entry's object; rename onto a non-empty directory is refused",
       [&] {
         RenameRequest q;
         *q.mutable_srcparent() = Msg(dir);
         *q.mutable_dstparent() = Msg(dir);
         q.set_srcname("f2");
         q.set_dstname("g");
         q.set_needrespattrs(true);
         *q.mutable_creds() = alice;
         EXPECT_EQ(Ask<RenameResponse>(fs, 28, RenameProc, q).reply.status(), 0);
         LookupRequest l;
         *l.mutable_parent() = Msg(dir);
         l.set_name("g");
         *l.mutable_creds() = alice;
         // The new name gives the Fid that create returned, so the rename moved the entry and did
         // not copy the object.
         EXPECT_EQ(FromMsg(Ask<LookupResponse>(fs, 28, 8, l).reply.child()), file);
         *q.mutable_dstparent() = Msg(pub);
         q.set_srcname("g");
         q.set_dstname("d");  // a file onto the directory pub/d
         // The refused rename must leave g where it was, because the last row unlinks it from dir.
         EXPECT_EQ(Ask<RenameResponse>(fs, 28, 15, q).reply.status(), kEISDIR);
       }},
      {"path walk down to the file, and one that misses",
       [&] {
         PathWalkRequest q;
         *q.mutable_parent() = Msg(root);
         // The path is relative to the parent in the request and has no leading slash. It crosses
         // pub and dir, both made earlier, and ends at the file.
         q.set_path("pub/d/f");
         q.set_needrespattrs(true);
         *q.mutable_creds() = alice;
         auto a = Ask<PathWalkResponse>(fs, 28, PathWalkProc, q);
         ASSERT_EQ(a.reply.status(), 0);
         EXPECT_EQ(a.reply.pstatus(), WalkDone);
         EXPECT_EQ(FromMsg(a.reply.child()), file);
         q.set_path("pub/none/f");
         EXPECT_EQ(Ask<PathWalkResponse>(fs, 28, 18, q).reply.status(), kENOENT);
       }},
      {"the root of a container",
       [&] {
         GetRootRequest q;
         q.set_cid(root.cid);
         auto a = Ask<GetRootResponse>(fs, 28, GetRootProc, q);
         EXPECT_EQ(a.reply.status(), 0);
         EXPECT_EQ(FromMsg(a.reply.fid()), root);
       }},
      {"extended attributes",
       [&] {
         {
           // The attribute is put straight into the model, as none of these rows sets one through
           // a call. It needs dir from the mkdir row, and the lock must be released before the
           // reads below.
           std::lock_guard<std::mutex> l(cluster_.model().mu);
           cluster_.model().Find(dir)->xattrs["ace"] = "rules";
         }
         GetXAttrRequest q;
         *q.mutable_node() = Msg(dir);
         q.set_name("ace");
         EXPECT_EQ(Ask<GetXAttrResponse>(fs, 28, GetXAttrProc, q).reply.value(), "rules");
         q.set_name("other");
         EXPECT_EQ(Ask<GetXAttrResponse>(fs, 28, 149, q).reply.status(), kENOENT);
       }},
      {"unlink and rmdir, each refusing the other's kind",
       [&] {
         UnlinkRequest u;
         *u.mutable_parent() = Msg(pub);
         u.set_name("d");
         *u.mutable_creds() = alice;
         EXPECT_EQ(Ask<UnlinkResponse>(fs, 28, UnlinkProc, u).reply.status(), kEISDIR);
         RmdirRequest r;
         *r.mutable_parent() = Msg(pub);
         r.set_name("d");
         *r.mutable_creds() = alice;
         EXPECT_EQ(Ask<RmdirResponse>(fs, 28, RmdirProc, r).reply.status(), kENOTEMPTY);
         // These are the names left in dir; f2 is missing because it was renamed to g. Once all
         // four are gone, the rmdir request that was refused as not empty succeeds unchanged.
         for (const char* name : {"f", "l", "tty", "g"}) {
           *u.mutable_parent() = Msg(dir);
           u.set_name(name);
           EXPECT_EQ(Ask<UnlinkResponse>(fs, 28, 13, u).reply.status(), 0) << name;
         }
         EXPECT_EQ(Ask<RmdirResponse>(fs, 28, 14, r).reply.status(), 0);
         GetattrRequest g;
         *g.mutable_node() = Msg(file);
         // Unlinking f and g took the link count from 2 to 0, so the object is gone and its old
         // Fid is stale.
         EXPECT_EQ(Ask<GetattrResponse>(fs, 28, 1, g).reply.status(), kESTALE);
       }},
  };
  RunRows(rows);
}

// A replica serves reads but no changes; a server that holds no copy of a container serves
// neither. A procedure no file server has is rejected (reason 2, seen as 38).
TEST_F(SimServices, ReplicasAndStrangersAndUnservedProcedures) {
  const Fid root = cluster_.RootFid();
  const std::vector<int> holders = cluster_.ServersOf(root.cid);
  // Guards the index below. The first holder is the master, so holders[1] is a replica.
  ASSERT_EQ(holders.size(), 3u);
  RpcBinding* replica = ToServer(holders[1]);
  GetattrRequest g;
  *g.mutable_node() = Msg(root);
  EXPECT_EQ(Ask<GetattrResponse>(replica, 28, GetattrProc, g).reply.status(), 0);
  MkdirRequest m;
  *m.mutable_parent() = Msg(root);
  m.set_name("x");
  *m.mutable_creds() = Creds(0);
  // The caller is uid 0, so missing permission cannot explain the refusal; kENODEV comes from the
  // server not being the container's master.
  EXPECT_EQ(Ask<MkdirResponse>(replica, 28, MkdirSUProc, m).reply.status(), kENODEV);
  GetattrRequest none;
  *none.mutable_node() = Msg({777, 16, 2});
  EXPECT_EQ(Ask<GetattrResponse>(replica, 28, 1, none).reply.status(), kESTALE);
  // Procedure 9999 is not served, nor is program 2345 on a file server.
  EXPECT_EQ(Ask<GetattrResponse>(replica, 28, 9999, g).err, 38);
  // The failure shows up in err and not in a reply status, because no handler ran to fill in a
  // reply.
  EXPECT_EQ(Ask<GetattrResponse>(replica, 2345, 4, g).err, 38);
  const std::vector<Request> seen = cluster_.Record().Find(RequestFilter::Of(28, 9999));
  // A rejected call is still recorded. Only one matches, since the filter asks for program 28 and
  // the other rejected call named program 2345.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].outcome, "rejected");
}

}  // namespace
}  // namespace qorv::fs::sim
