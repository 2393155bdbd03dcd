// The operation frame's own rules, on queue 3 of the test thread: the one error map, the
// attribute and time conversions with the values the gateway's reply records carry, the sattr3
// mapping, the fileids of both forms, the back-off schedule and the reply classes.
#include <gtest/gtest.h>

#include "fs/nfsd/ServerStart.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/ops/OperationFrame.h"
#include "nfsd/nfsd_env.h"

namespace qorv::fs {
namespace {

// SetUpTestSuite brings the server up before SetUp runs, and SetUp needs that because it writes
// through shareway_. The file-id width, the ACE switch and the cluster id are shared state that
// outlives one test. Some tests flip the first two and leave them flipped, so SetUp puts all three
// back each time. Without that, the expected file ids and modes would depend on test order.
class FrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ServerInProcess(); }
  void SetUp() override {
    use32BitFileId = 1;
    windowsAceSupport_ = false;
    shareway_->SlashQorvClusterId_ = 0x0A0B0C00;
  }
};

// Several codes share one status, such as 30 and 90001 for a read-only file system. Codes without
// an NFS counterpart, a negative one included, become NFS3ERR_SERVERFAULT. So does 0: the map has
// no success result, and a caller must deal with success before asking it.
TEST_F(FrameTest, ErrorMap) {
  const std::pair<int, nfsstat3> table[] = {
      {1, NFS3ERR_PERM},       {90003, NFS3ERR_PERM},      {2, NFS3ERR_NOENT},
      {5, NFS3ERR_IO},         {38, NFS3ERR_IO},           {6, NFS3ERR_NXIO},
      {13, NFS3ERR_ACCES},     {17, NFS3ERR_EXIST},        {18, NFS3ERR_XDEV},
      {19, NFS3ERR_NODEV},     {20, NFS3ERR_NOTDIR},       {21, NFS3ERR_ISDIR},
      {22, NFS3ERR_INVAL},     {90004, NFS3ERR_INVAL},     {27, NFS3ERR_FBIG},
      {28, NFS3ERR_NOSPC},     {30, NFS3ERR_ROFS},         {90001, NFS3ERR_ROFS},
      {31, NFS3ERR_MLINK},     {36, NFS3ERR_NAMETOOLONG},  {39, NFS3ERR_NOTEMPTY},
      {66, NFS3ERR_REMOTE},    {116, NFS3ERR_STALE},       {90002, NFS3ERR_STALE},
      {122, NFS3ERR_DQUOT},    {90005, NFS3ERR_SERVERFAULT}, {0, NFS3ERR_SERVERFAULT},
      {3, NFS3ERR_SERVERFAULT}, {119, NFS3ERR_SERVERFAULT}, {20022, NFS3ERR_SERVERFAULT},
      {-1, NFS3ERR_SERVERFAULT},
  };
  for (const auto& [code, status] : table) {
    EXPECT_EQ(Shareway::MapErrorToNfsStat3(code), status) << code;
  }
}

// A nonzero code decides the class before the status is considered: code 104 with status 19 is a
// failover because of the 104. With code 0 the status decides, and status 3 is the one row that
// status3 changes, from a plain status error to a failover. Status 13 stays a status error even
// with status3 set.
TEST_F(FrameTest, ReplyClasses) {
  using ops::ReplyClass;
  struct Case {
    int code, status;
    bool status3;
    ReplyClass want;
  } cases[] = {
      {0, 0, false, ReplyClass::Success},       {0, 19, false, ReplyClass::Failover},
      {0, 119, false, ReplyClass::Failover},    {0, 3, false, ReplyClass::StatusError},
      {0, 3, true, ReplyClass::Failover},       {0, 13, true, ReplyClass::StatusError},
      {110, 0, false, ReplyClass::Failover},    {104, 19, false, ReplyClass::Failover},
      {90001, 0, false, ReplyClass::InternalError}, {90005, 0, true, ReplyClass::InternalError},
      {90006, 0, false, ReplyClass::Failover},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(ops::Classify(k.code, k.status, k.status3), k.want) << k.code << " " << k.status;
  }
}

// A regular file of uid 500, gid 100, 12345 bytes, mtime
// {1700000000, 9999}, through the handle of export 1, container 2049, inode 16.
TEST_F(FrameTest, AttributesOfARegularFile) {
  AttrMsg a;
  a.set_type(FTRegular);
  a.set_mode(0644);
  a.set_nlink(1);
  a.set_uid(500);
  a.set_gid(100);
  a.set_size(12345);
  a.mutable_mtime()->set_sec(1700000000);
  a.mutable_mtime()->set_husec(9999);
  a.mutable_ctime()->set_sec(1700000001);
  a.mutable_ctime()->set_husec(12345);  // more than a second of hundreds of microseconds
  NFSFileHandle fh;
  MakeFileHandle(2049, 16, 77, 1, &fh, 0);
  fattr3 out{};
  // The husec fields count units of 100,000 ns. The mtime's 9999 gives 999900000 ns and stays
  // within its second. The ctime's 12345 exceeds 10,000, so one second carries over: 1700000001
  // becomes 1700000002, and the remaining 2345 units give 234500000 ns. The atime was never set
  // and must come out as zero.
  shareway_->Populatefattr3(&fh, a, &out);
  EXPECT_EQ(out.type, NF3REG);
  EXPECT_EQ(out.mode, 0644u);
  EXPECT_EQ(out.nlink, 1u);
  EXPECT_EQ(out.uid, 500u);
  EXPECT_EQ(out.gid, 100u);
  EXPECT_EQ(out.size, 12345u);
  EXPECT_EQ(out.used, 12345u);
  EXPECT_EQ(out.rdev.specdata1, 0u);
  EXPECT_EQ(out.fsid, 0x0A0B0C00u);
  EXPECT_EQ(out.fileid, 2228241u);
  EXPECT_EQ(out.mtime.seconds, 1700000000u);
  EXPECT_EQ(out.mtime.nseconds, 999900000u);
  EXPECT_EQ(out.ctime.seconds, 1700000002u);
  EXPECT_EQ(out.ctime.nseconds, 234500000u);
  EXPECT_EQ(out.atime.seconds, 0u);
  EXPECT_EQ(out.atime.nseconds, 0u);

  // The same handle and attributes now give the 64-bit file id, so the width is read at each call
  // and not fixed at start-up.
  use32BitFileId = 0;
  shareway_->Populatefattr3(&fh, a, &out);
  EXPECT_EQ(out.fileid, 0x0FE6F19039E9CB21ull);
  // A different uniq and a flag are the only changes to the handle, so an equal id shows that it
  // rests on cluster, container and inode alone.
  MakeFileHandle(2049, 16, 78, 1, &fh, F_DfsAttrsFile);
  EXPECT_EQ(ops::FileIdOf(fh.clusterID, fh.cid, fh.cinum), 0x0FE6F19039E9CB21ull)
      << "uniq and flags never take part";
}

TEST_F(FrameTest, FileTypes) {
  struct Case {
    int type;
    int subtype;  // 0: none
    ftype3 want;
    uint32_t rdev1, rdev2;
  } cases[] = {
      {FTRegular, 0, NF3REG, 0, 0},   {FTFilelet, 0, NF3REG, 0, 0},  {FTDirectory, 0, NF3DIR, 0, 0},
      {FTVolLink, 0, NF3DIR, 0, 0},   {FTSymlink, 0, NF3LNK, 0, 0},  {FTKvstore, 0, NF3LNK, 0, 0},
      {FTDevice, FSTDevPipe, NF3FIFO, 0, 0}, {FTDevice, FSTDevSocket, NF3SOCK, 0, 0},
      {FTDevice, FSTDevBlock, NF3BLK, 8, 3}, {FTDevice, FSTDevChar, NF3CHR, 8, 3},
      {FTDevice, 0, static_cast<ftype3>(0), 0, 0},
      {FTFidmap, 0, static_cast<ftype3>(0), 0, 0},
  };
  NFSFileHandle fh;
  MakeFileHandle(5, 6, 7, 8, &fh, 0);
  for (const Case& k : cases) {
    // A new message for each case keeps an earlier subtype from leaking into the device row that
    // must have none.
    AttrMsg a;
    a.set_type(static_cast<FileType>(k.type));
    if (k.subtype != 0) a.set_subtype(static_cast<FileSubType>(k.subtype));
    // Major and minor are set for every type, so the zero rdev expected of files, pipes and
    // sockets shows that only block and character devices copy them.
    a.set_major(8);
    a.set_minor(3);
    a.set_mode(0600);
    // Zeroed for each case, so that type 0 for an unmapped type is not left over from the row
    // before.
    fattr3 out{};
    shareway_->Populatefattr3(&fh, a, &out);
    EXPECT_EQ(out.type, k.want) << k.type << "/" << k.subtype;
    EXPECT_EQ(out.rdev.specdata1, k.rdev1) << k.type << "/" << k.subtype;
    EXPECT_EQ(out.rdev.specdata2, k.rdev2) << k.type << "/" << k.subtype;
    EXPECT_EQ(out.mode, 0600u) << "the other fields are filled all the same";
  }
}

// The mode widens from 0700 to 0777 only when the switch is on and the object's hasace is true; a
// false or absent hasace keeps the stored mode.
TEST_F(FrameTest, AccessControlledObjectsReportAllPermissionsWhenAsked) {
  NFSFileHandle fh;
  MakeFileHandle(5, 6, 7, 8, &fh, 0);
  AttrMsg a;
  a.set_type(FTDirectory);
  a.set_mode(0700);
  fattr3 out{};
  for (const auto& [support, hasAce, want] :
       std::vector<std::tuple<bool, int, uint32_t>>{{false, 1, 0700}, {true, 1, 0777},
                                                    {true, 0, 0700}, {true, -1, 0700}}) {
    windowsAceSupport_ = support;
    if (hasAce < 0) {
      // The message is reused across the rows, so the absent case has to clear what an earlier row
      // set.
      a.clear_hasace();
    } else {
      a.set_hasace(hasAce == 1);
    }
    shareway_->Populatefattr3(&fh, a, &out);
    EXPECT_EQ(out.mode, want) << support << " " << hasAce;
  }
}

TEST_F(FrameTest, TimesAndSetAttributes) {
  FileTimeMsg t;
  // The conversion to units of 100,000 ns drops the remainder: 199999 ns becomes 1, not 2.
  const nfstime3 ns{7, 199999};
  Shareway::PopulateFileTimeMsg(&ns, &t);
  EXPECT_EQ(t.sec(), 7u);
  EXPECT_EQ(t.husec(), 1u);

  sattr3 in{};
  in.atime.set_it = SET_TO_SERVER_TIME;
  SetattrMsg m;
  // The return value is the number of attributes taken over. Server time counts as one, but
  // travels as a flag without a time value.
  EXPECT_EQ(Shareway::MapSattr3ToSetattrMsg(&in, &m, true), 1);
  EXPECT_TRUE(m.setserveratime());
  EXPECT_FALSE(m.has_atime());

  sattr3 all{};
  all.mode = {TRUE, 0750};
  all.uid = {TRUE, 11};
  all.gid = {TRUE, 12};
  all.size = {TRUE, 4096};
  all.atime.set_it = SET_TO_CLIENT_TIME;
  all.atime.atime = {100, 500000};
  all.mtime.set_it = SET_TO_SERVER_TIME;
  SetattrMsg m2;
  // Mode, uid, gid, size and the two times make 6. The last argument admits the size; with false,
  // below, the count falls to 5 and the size field stays unset.
  EXPECT_EQ(Shareway::MapSattr3ToSetattrMsg(&all, &m2, true), 6);
  EXPECT_EQ(m2.mode(), 0750u);
  EXPECT_EQ(m2.uid(), 11u);
  EXPECT_EQ(m2.gid(), 12u);
  EXPECT_EQ(m2.size64(), 4096u);
  EXPECT_EQ(m2.atime().sec(), 100u);
  EXPECT_EQ(m2.atime().husec(), 5u);
  EXPECT_TRUE(m2.setservermtime());
  SetattrMsg m3;
  EXPECT_EQ(Shareway::MapSattr3ToSetattrMsg(&all, &m3, false), 5) << "a size only when asked";
  EXPECT_FALSE(m3.has_size64());

  // The weak cache consistency data of the namespace operations: the parent's attributes
  // after, when given.
  AttrWeakMsg before;
  before.set_size(10);
  before.mutable_mtime()->set_sec(3);
  before.mutable_mtime()->set_husec(4);
  AttrMsg after;
  after.set_type(FTDirectory);
  NFSFileHandle child, parent;
  MakeFileHandle(5, 6, 7, 8, &child, 0);
  MakeFileHandle(5, 16, 2, 8, &parent, 0);
  wcc_data wcc{};
  // The child has inode 6 and the parent inode 16, so the file id expected below can only come
  // from the parent's handle. The before part has no ctime, which reads as zero.
  shareway_->PopulateWccData(&child, true, before, true, after, &wcc, &parent);
  EXPECT_TRUE(wcc.before.attributes_follow);
  EXPECT_EQ(wcc.before.attributes.size, 10u);
  EXPECT_EQ(wcc.before.attributes.mtime.nseconds, 400000u);
  EXPECT_EQ(wcc.before.attributes.ctime.seconds, 0u);
  EXPECT_EQ(wcc.after.attributes.fileid, ops::FileIdOf(8, 5, 16));
  // The same wcc still holds the first call's result, so this call has to switch both parts off
  // itself. With no after attributes, the parent handle may be null.
  shareway_->PopulateWccData(&child, false, before, false, after, &wcc, nullptr);
  EXPECT_FALSE(wcc.before.attributes_follow);
  EXPECT_FALSE(wcc.after.attributes_follow);
}

TEST_F(FrameTest, BackOffScheduleAndAccessNames) {
  // The sequence starts over after 16 entries, which keeps the back-off at 610 or below for a
  // large retry count. For 65535, which is 4095 * 16 + 15, the result is the last entry, 610.
  const uint64_t want[] = {0, 1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610,
                           0, 1, 1, 2};
  for (unsigned short n = 0; n < 20; ++n) EXPECT_EQ(Shareway::FibbonacciNum(n), want[n]) << n;
  EXPECT_EQ(Shareway::FibbonacciNum(65535), 610u);
  EXPECT_STREQ(Shareway::GetFileAceDesc(AceRead), "readfile");
  EXPECT_STREQ(Shareway::GetFileAceDesc(AceExecute), "executefile");
  EXPECT_STREQ(Shareway::GetFileAceDesc(AceDeleteChild), "deletchild");
  EXPECT_STREQ(Shareway::GetFileAceDesc(AceLookupDir), "lookupdir");
}

}  // namespace
}  // namespace qorv::fs
