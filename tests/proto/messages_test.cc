// Wire rules of the cluster messages: required fields at any depth, declared
// defaults, packing, unknown values and numbers. Bytes are written out by
// hand from the field numbers and types.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "fs/proto/common.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/gtrace.pb.h"
#include "fs/proto/kelvgateway.pb.h"
#include "fs/proto/nfsmon.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/proto/vesk.pb.h"
#include "wire_bytes.h"

namespace qorv::fs {
namespace {

using testing::Bytes;
using testing::Encode;
using testing::Parse;
using testing::Reencode;

// Generated names that the NFS code is written against.
static_assert(vesk::FileServerCommand_FileServerWork_TAKEOVER_VIRTUAL_IP == 15);
// A renumbered enumerator stops the build here, before a peer could read one command as another.
static_assert(vesk::FileServerCommand_FileServerWork_RELINQUISH_ALL_VIPS_REREG == 21);
static_assert(IPAddress_ReplicaState_VALID == 5 && Server_ReplicaState_INVALID == 4);
static_assert(kelvgateway::FILE_VOL_NOT_ASSIGNED == 12);
// sizeof needs a complete type, so this compiles only while the nested message exists under this
// flattened name.
static_assert(sizeof(ScanFileClustersResponse_Cluster_BlockRep) > 0);

// ---- Security ----

TEST(SecurityWire, UndeclaredKeyTypeIsDroppedAndReadsVeskKey) {
  // 08 is field 1 as a varint and 07 is no declared key type. The parser moves such a value to the
  // unknown fields, so the parse succeeds, the field counts as unset and the getter falls back to
  // the default.
  TicketDescriptor d;
  ASSERT_EQ(Parse(&d, Bytes("08 07")), 0);
  EXPECT_FALSE(d.has_keytype());
  EXPECT_EQ(d.keytype(), VeskKey);
  EXPECT_EQ(d.unknown_fields(), Bytes("08 07"));

  ASSERT_EQ(Parse(&d, Bytes("08 02")), 0);
  EXPECT_EQ(d.keytype(), VobdUtilKey);
}

TEST(SecurityWire, GroupsReadTheSamePackedOrUnpacked) {
  // Tag 12 is field 2 as one length-delimited block, here 0x10 = 16 bytes long; tag 10 is the same
  // field as a single varint. Values 1 to 16 are below 128, so each takes one byte and a plain
  // char cast can write it.
  std::string unpacked, packed = Bytes("12 10");
  for (int g = 1; g <= 16; ++g) {
    unpacked += Bytes("10") + static_cast<char>(g);
    packed += static_cast<char>(g);
  }
  CredentialsMsg c;
  ASSERT_EQ(Parse(&c, packed), 0);
  ASSERT_EQ(c.gids_size(), 16);
  EXPECT_EQ(c.gids(15), 16u);
  EXPECT_EQ(Reencode<CredentialsMsg>(unpacked), unpacked);
  // The packed form was parsed, yet writing follows the declaration, not the form that arrived.
  EXPECT_EQ(Encode(c), unpacked);  // written unpacked
}

// Presence is tracked apart from the value, so an empty key still costs a tag and a zero length. A
// writer that skipped empty strings would make the key look unset to the peer.
TEST(SecurityWire, EmptyKeyIsWrittenAndReadBackAsSet) {
  Key k;
  k.set_key("");
  EXPECT_EQ(Encode(k), Bytes("0a 00"));
  Key back;
  ASSERT_EQ(Parse(&back, Bytes("0a 00")), 0);
  EXPECT_TRUE(back.has_key());
  EXPECT_TRUE(back.key().empty());
}

// A parse fails when a required field is missing at any depth. The two inputs differ only in the
// principal, three levels below the reply, so its absence alone causes the EINVAL. Tag 62 is field
// 12, and the lengths 08, 06 and 02 each count the bytes nested below them.
TEST(SecurityWire, AclEntryWithoutPrincipalSpoilsTheHeartbeatReply) {
  vesk::FileServerHeartbeatResponse r;
  // clusteracl { acl { principal { princid 5 } allow 1 } }
  ASSERT_EQ(Parse(&r, Bytes("08 00 62 08 0a 06 0a 02 08 05 10 01")), 0);
  EXPECT_EQ(r.clusteracl().acl(0).principal().princid(), 5u);
  // clusteracl { acl { allow 1 } }
  EXPECT_EQ(Parse(&r, Bytes("08 00 62 04 0a 02 10 01")), EINVAL);
}

// ---- Common ----

TEST(CommonWire, TimeWithoutHusecSpoilsTheWholeReply) {
  // The attributes are optional in the reply and the time is optional in the attributes, but once
  // a time is sent it must be complete. Dropping husec takes two bytes from each enclosing length:
  // 06 becomes 04 and 04 becomes 02.
  GetattrResponse r;
  // status 0, attr { mtime { sec 5 husec 3 } }
  ASSERT_EQ(Parse(&r, Bytes("08 00 12 06 72 04 08 05 10 03")), 0);
  EXPECT_EQ(r.attr().mtime().sec(), 5u);
  EXPECT_EQ(r.attr().mtime().husec(), 3u);
  // attr { mtime { sec 5 } }
  EXPECT_EQ(Parse(&r, Bytes("08 00 12 04 72 02 08 05")), EINVAL);
}

TEST(CommonWire, ClusterDefaultsComeFromTheDeclarationAndWriteNothing) {
  // Being const, the object can only be read. The size check at the end then shows that getters
  // hand out defaults without marking a field as set.
  const QorvClusterDefaults d;
  EXPECT_EQ(d.clusterrootname(), "qorv.cluster.root");
  EXPECT_EQ(d.clusterrootpath(), "/");
  EXPECT_EQ(d.rwcontainermin(), 2048u);
  EXPECT_EQ(d.rwcontainermax(), 256000000u);
  // Snapshot ids start at 256000048, above the read-write maximum of 256000000, so the two default
  // ranges don't overlap. The volume limits below follow the same pattern.
  EXPECT_EQ(d.snapcontainermin(), 256000048u);
  EXPECT_EQ(d.clustername(), "qorv.default.cluster");
  EXPECT_EQ(d.veskstorename(), "qorv.vesk.internal");
  EXPECT_EQ(d.veskstoreoldname(), "qorv.kvstore.table");
  EXPECT_EQ(d.maxvolumereplication(), 6u);
  EXPECT_EQ(d.rwvolumemin(), 10u);
  EXPECT_EQ(d.rwvolumemax(), 256000000u);
  EXPECT_EQ(d.snapshotmin(), 256000048u);
  EXPECT_EQ(d.snapcontainermax(), 2147483600);
  EXPECT_EQ(d.mirrortimeskewtolerancesec(), 3600u);
  EXPECT_EQ(d.ByteSizeLong(), 0u);
}

TEST(CommonWire, SetattrWritesOnlyWhatWasSet) {
  SetattrMsg s;
  s.set_mode(0755);
  // 0755 is 493. Its low seven bits are 109 (6d), which become ed with the continuation bit, and
  // 493 >> 7 leaves 03.
  EXPECT_EQ(Encode(s), Bytes("08 ed 03"));
  // The getters say true although nothing was sent; only the has_ call tells a default from a
  // value the peer chose.
  EXPECT_TRUE(s.setserverctime());
  EXPECT_TRUE(s.cancompress());
  EXPECT_FALSE(s.has_setserverctime());
}

// Declared defaults of unset fields; peers leave fields out and rely on them.
TEST(DefaultsWire, UnsetFieldsReadTheirDeclaredDefaults) {
  // Each check is a function that builds its own fresh message, so no case can inherit a field set
  // by another. An entry may test several fields joined by &&; a failure then names the message
  // but not the field.
  struct Case {
    const char* what;
    std::function<bool()> holds;
  } cases[] = {
      {"AttrMsg.type", [] { return AttrMsg().type() == FTRegular; }},
      {"AttrWeakMsg.type", [] { return AttrWeakMsg().type() == FTRegular; }},
      {"SetattrMsg.type", [] { return SetattrMsg().type() == FTRegular; }},
      {"FileACE.accesstype", [] { return FileACE().accesstype() == AceRead; }},
      {"IPAddress", [] {
         IPAddress a;
         return a.syncreplica() && a.state() == IPAddress_ReplicaState_VALID;
       }},
      {"Server", [] {
         Server s;
         return s.syncreplica() && s.state() == Server_ReplicaState_VALID;
       }},
      {"PathWalkResponse.pstatus", [] { return PathWalkResponse().pstatus() == WalkDone; }},
      {"WriteFileRequest.writetype", [] { return WriteFileRequest().writetype() == Unstable; }},
      {"AdviseFileRequest.type",
       [] { return AdviseFileRequest().type() == ADVISE_FILE_WILLNEED; }},
      {"AllocateFidRequest.iptype", [] { return AllocateFidRequest().iptype() == INTERNAL_ONLY; }},
      {"ContainerLookupRequest", [] {
         vesk::ContainerLookupRequest r;
         return r.maxcontainers() == 100 && r.iptype() == INTERNAL_ONLY;
       }},
      {"ContainerOnFileServerFailRequest", [] {
         vesk::ContainerOnFileServerFailRequest r;
         return r.version2() && r.iptype() == INTERNAL_ONLY;
       }},
      {"VolumeLookupRequest.needsrootcid", [] { return vesk::VolumeLookupRequest().needsrootcid(); }},
      {"ContainerInfo.type", [] { return vesk::ContainerInfo().type() == CASCADE; }},
      {"VolumeProperties", [] {
         // rootdirperms is compared in octal: 0755 is 493 on the wire.
         vesk::VolumeProperties p;
         return p.rootdirperms() == 0755 && p.mirrorthrottle() && p.limitvolumespread() &&
                p.coalesceinterval() == 60u;
       }},
      {"ReplicationPolicy", [] {
         vesk::ReplicationPolicy p;
         return p.numreplicas() == 3u && p.guaranteedminreplicas() == 2u && p.syncreplicas() &&
                p.datacontainerrepltype() == CASCADE;
       }},
      {"FileServerHeartbeatRequest.version2",
       [] { return vesk::FileServerHeartbeatRequest().version2(); }},
      {"FileServerCommand.work",
       [] { return vesk::FileServerCommand().work() == vesk::FileServerCommand::NO_WORK; }},
      {"GatewayCommand.work",
       [] { return vesk::GatewayCommand().work() == vesk::GatewayCommand::ADD_TIER_PROPS; }},
      {"ContainerGroup.state", [] { return vesk::ContainerGroup().state() == vesk::VALID; }},
      {"TierProperties.objectstoretype",
       [] { return vesk::TierProperties().objectstoretype() == vesk::S3_AWS; }},
      {"TierCredentials.credtype",
       [] { return TierCredentials().credtype() == CredentialsTypeAws; }},
      {"VcdDataReadRequest", [] {
         kelvgateway::VcdDataReadRequest r;
         return r.requirecrccheck() && r.isclient();
       }},
      {"FileTransferRequest.opcode",
       [] { return kelvgateway::FileTransferRequest().opcode() == kelvgateway::OFFLOAD; }},
      {"FileTransferResponse", [] {
         kelvgateway::FileTransferResponse r;
         return r.transferstatus() == kelvgateway::FILE_TRANSFER_SUCCESS &&
                r.opcode() == kelvgateway::OFFLOAD;
       }},
      {"NFSExportRequest.reqtype",
       [] { return NFSExportRequest().reqtype() == NFSExportRequestTypeAdd; }},
      {"GTraceRequest.reqtype", [] { return GTraceRequest().reqtype() == dump; }},
  };
  // EXPECT keeps the loop going, so one run reports each default that has changed.
  for (const Case& c : cases) EXPECT_TRUE(c.holds()) << c.what;
}

// A default is read, never written: none of these writes a byte.
TEST(DefaultsWire, DefaultsAreNotWritten) {
  // These messages have defaults other than zero, such as maxcontainers = 100, and still encode to
  // nothing. Changing a declared default therefore changes what an empty message means to a peer
  // built with the old one.
  EXPECT_EQ(vesk::ContainerLookupRequest().ByteSizeLong(), 0u);
  EXPECT_EQ(vesk::FileServerHeartbeatRequest().ByteSizeLong(), 0u);
  EXPECT_EQ(kelvgateway::VcdDataReadRequest().ByteSizeLong(), 0u);
  EXPECT_EQ(vesk::VolumeProperties().ByteSizeLong(), 0u);
}

// Field numbers that the listings leave out must stay unknown to the schema.
// `known` supplies the message's required fields.
template <class Msg>
bool StaysUnknown(const std::string& field, const std::string& known = "") {
  // True only if the parse succeeds and the unknown bytes equal the field exactly. A declared
  // number leaves the unknown bytes empty, and an unrecognized `known` part would add to them;
  // both give false. A missing required field also gives false, which is why `known` exists.
  Msg m;
  return Parse(&m, known + field) == 0 && m.unknown_fields() == field;
}

// A tag is the field number times 8 plus the wire type, written as a varint. For number 26 that is
// 208, or d0 01; for 5 it is 40, or 28. Before a number listed here is put to use, its line has to
// go.
TEST(UnusedNumbersWire, ListedGapsAreUnknownFields) {
  EXPECT_TRUE(StaysUnknown<AttrMsg>(Bytes("08 01")));                       // 1
  EXPECT_TRUE(StaysUnknown<WriteFileRequest>(Bytes("d0 01 01")));           // 26
  EXPECT_TRUE(StaysUnknown<kelvgateway::FileTransferRequest>(Bytes("28 01")));  // 5
  // NFSExport requires exportid, so 08 01 supplies it; without it the parse would fail and hide
  // the answer.
  EXPECT_TRUE(StaysUnknown<NFSExport>(Bytes("12 01 61"), Bytes("08 01")));   // 2
  EXPECT_TRUE(StaysUnknown<vesk::ClusterInfoResponse>(Bytes("28 01")));    // 5
  EXPECT_TRUE(StaysUnknown<vesk::VolumeProperties>(Bytes("80 01 01")));    // 16
  // A listed neighbour is not unknown.
  EXPECT_FALSE(StaysUnknown<WriteFileRequest>(Bytes("d8 01 01")));          // 27
}

// ---- File server ----

TEST(FileServerWire, RequiredStatusOfReplies) {
  // Status 0 must still be sent, since a required field has to be present even when its value is
  // zero. Reading the absent attr is allowed and yields a default message, hence FTRegular.
  GetattrResponse g;
  ASSERT_EQ(Parse(&g, Bytes("08 00")), 0);
  EXPECT_FALSE(g.has_attr());
  EXPECT_EQ(g.attr().type(), FTRegular);

  LookupResponse l;  // child { cid 1 } and nothing else
  EXPECT_EQ(Parse(&l, Bytes("12 02 08 01")), EINVAL);
  ReadFileResponse r;
  EXPECT_EQ(Parse(&r, Bytes("10 05 18 01")), EINVAL);

  // These replies have an optional status.
  ScanFileClustersResponse s;
  // An empty body is a valid message when nothing is required. Status then reads 0, so a caller
  // needs has_status() to tell silence from success.
  ASSERT_EQ(Parse(&s, ""), 0);
  EXPECT_EQ(s.status(), 0);
  AdviseFileResponse a;
  ASSERT_EQ(Parse(&a, ""), 0);
  EXPECT_EQ(a.status(), 0);
}

// The names arrive as b, a, c, which is neither ascending nor descending, so sorting in either
// direction would show.
TEST(FileServerWire, DirectoryEntriesKeepTheServersOrder) {
  ReaddirResponse r;
  // status 0, ent { name "b" }, ent { name "a" }, ent { name "c" }
  ASSERT_EQ(Parse(&r, Bytes("08 00 1a 03 12 01 62 1a 03 12 01 61 1a 03 12 01 63")), 0);
  ASSERT_EQ(r.ent_size(), 3);
  EXPECT_EQ(r.ent(0).name(), "b");
  EXPECT_EQ(r.ent(1).name(), "a");
  EXPECT_EQ(r.ent(2).name(), "c");
}

TEST(FileServerWire, BlockLengthsAndCrcsAreWrittenUnpackedAndReadEitherWay) {
  WriteFileRequest w;
  // Fields are written in number order with the elements of each in insertion order: tag 48 is
  // field 9 and tag 50 is field 10. 100 fits one byte (64), while 8192 = 64 * 128 needs two (80
  // 40).
  w.add_compressedlengths(100);
  w.add_compressedlengths(8192);
  w.add_crcs(1);
  w.add_crcs(2);
  const std::string unpacked = Bytes("48 64 48 80 40 50 01 50 02");
  EXPECT_EQ(Encode(w), unpacked);

  // Tags 4a and 52 are the same fields as packed blocks. Block length 03 counts bytes, not
  // elements: 64 is one value and 80 40 the other.
  EXPECT_EQ(Reencode<WriteFileRequest>(Bytes("4a 03 64 80 40 52 02 01 02")), unpacked);
}

// ---- Location database ----

TEST(VeskWire, ContainerIdsAreOneFieldPerContainer) {
  vesk::ContainerLookupRequest r;
  r.add_containerid(1);
  r.add_containerid(2);
  r.add_containerid(3);
  // The tag repeats for each id. A packed field would have given 0a 03 01 02 03.
  EXPECT_EQ(Encode(r), Bytes("08 01 08 02 08 03"));
}

TEST(VeskWire, ContainerWithoutMasterParses) {
  vesk::ContainerInfo c;
  ASSERT_EQ(Parse(&c, Bytes("08 05")), 0);
  EXPECT_EQ(c.containerid(), 5);
  EXPECT_FALSE(c.has_mserver());
  EXPECT_EQ(c.aservers_size(), 0);
}

TEST(VeskWire, HeartbeatReplyWithVirtualIpCommand) {
  // status 0, fileservercmds { work 16, vipinfo { vipstart 1 }, vipinfo { vipstart 2 } }
  vesk::FileServerHeartbeatResponse r;
  // Tag 82 01 is 130 = 16 * 8 + 2, so vipinfo is field 16 with a length. The command's length 0c
  // covers 2 bytes of work and two vipinfo entries of 5 bytes each.
  ASSERT_EQ(Parse(&r, Bytes("08 00 1a 0c 08 10 82 01 02 20 01 82 01 02 20 02")), 0);
  ASSERT_EQ(r.fileservercmds_size(), 1);
  const vesk::FileServerCommand& c = r.fileservercmds(0);
  EXPECT_EQ(c.work(), vesk::FileServerCommand::RELINQUISH_VIRTUAL_IP);
  ASSERT_EQ(c.vipinfo_size(), 2);
  EXPECT_EQ(c.vipinfo(0).vipstart(), 1);
  EXPECT_EQ(c.vipinfo(1).vipstart(), 2);
}

TEST(VeskWire, CommandWithoutDeclaredWorkSpoilsTheReply) {
  // work is required, and an undeclared enum value is set aside as unknown, so it counts as
  // missing and fails the whole reply. An optional enum, like keytype above, would only fall back
  // to its default. The NO_WORK default doesn't satisfy the requirement either.
  struct Case {
    const char* what;
    const char* bytes;
  } cases[] = {
      {"no work", "08 00 1a 05 82 01 02 20 01"},
      {"work 20, not declared", "08 00 1a 02 08 14"},
      {"work 28, not declared", "08 00 1a 02 08 1c"},
  };
  for (const Case& c : cases) {
    vesk::FileServerHeartbeatResponse r;
    EXPECT_EQ(Parse(&r, Bytes(c.bytes)), EINVAL) << c.what;
  }
  // The same rule holds when the server forwards commands to its monitor.
  NFSMonRequest m;
  EXPECT_EQ(Parse(&m, Bytes("0a 00")), EINVAL);
  ASSERT_EQ(Parse(&m, Bytes("0a 02 08 11")), 0);
  EXPECT_EQ(m.fileservercmds(0).work(), vesk::FileServerCommand::RELINQUISH_ALL_VIRTUAL_IPS);
}

TEST(VeskWire, DbNodeStatsAreWrittenPackedAndReadEitherWay) {
  vesk::DbNodeStats s;
  s.add_durations(1);
  s.add_durations(2);
  s.add_durations(3);
  s.add_putscount(300);
  // 300 is ac 02 as a varint: 300 = 2 * 128 + 44, and 44 with the continuation bit is ac.
  // putscount holds one element but its block length is 2, the number of bytes.
  const std::string packed = Bytes("0a 03 01 02 03 12 02 ac 02");
  EXPECT_EQ(Encode(s), packed);

  EXPECT_EQ(Reencode<vesk::DbNodeStats>(Bytes("08 01 08 02 08 03 10 ac 02")), packed);
}

// ---- Tiering gateway ----

TEST(TierGatewayWire, TransferIdIsEightLittleEndianBytesPerValue) {
  // Wire type 1 is a fixed 8 bytes, low byte first, so even the value 1 takes a tag and eight
  // bytes. shahash repeats tag 09 for each value, and uniq is written although it is zero because
  // it was set.
  kelvgateway::FileTransferId id;
  id.add_shahash(1);
  id.add_shahash(0x0102030405060708ull);
  id.set_uniq(0);
  const std::string golden = Bytes(
      "09 01 00 00 00 00 00 00 00"
      "09 08 07 06 05 04 03 02 01"
      "11 00 00 00 00 00 00 00 00");
  EXPECT_EQ(Encode(id), golden);
  kelvgateway::FileTransferId back;
  ASSERT_EQ(Parse(&back, golden), 0);
  EXPECT_EQ(back.shahash(1), 0x0102030405060708ull);
  EXPECT_TRUE(back.has_uniq());
}

// ---- Monitor, management, trace control ----

TEST(MonitorWire, RequiredFieldsOfExportMessages) {
  // reqtype reads as Add when unset, but a default doesn't stand in for a required field on the
  // wire: a request with only an exportid is refused instead of being taken for an Add.
  NFSExportRequest q;
  EXPECT_EQ(Parse(&q, Bytes("10 01")), EINVAL);  // exportid only
  ASSERT_EQ(Parse(&q, Bytes("08 03")), 0);
  EXPECT_EQ(q.reqtype(), NFSExportRequestTypeShowAll);

  NFSExportResponse r;
  // status 0, exports { exportedpath "a" }
  EXPECT_EQ(Parse(&r, Bytes("08 00 1a 03 1a 01 61")), EINVAL);
  // status 0, exports { exportid 1, exportedpath "a" }
  ASSERT_EQ(Parse(&r, Bytes("08 00 1a 05 08 01 1a 01 61")), 0);
  EXPECT_EQ(r.exports(0).exportedpath(), "a");
}

}  // namespace
}  // namespace qorv::fs
