// The state behind the simulated cluster: volumes, containers and where their copies live, the
// namespace and file data of every container, and the clusters of files moved to the storage
// tier. Peers read and change it under its one lock; tests use it to set up and inspect.
//
// Layout: a volume has a name container that holds its whole namespace (its root directory is
// (cid, 16, 2)) and data containers that hold the chunks of its files. A regular file's first
// 64 KiB live in its own (primary) fid when dataInPrimary is set; the rest lives in chunks of
// chunkSize bytes, chunk k covering file bytes [k x chunkSize, (k + 1) x chunkSize) at chunk
// offsets equal to those file offsets minus k x chunkSize. A chunk size of 0 keeps everything
// in the primary fid. Holes read as zeros.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fs/proto/common.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "sim/sim_blocks.h"

namespace qorv::fs::sim {

struct Fid {
  uint32_t cid = 0, cinum = 0, uniq = 0;
  auto operator<=>(const Fid&) const = default;
  bool IsZero() const { return cid == 0; }
};
Fid FromMsg(const FidMsg& m);
void ToMsg(const Fid& f, FidMsg* m);
std::string FidText(const Fid& f);

struct Time {
  uint32_t sec = 0, husec = 0;
};
Time Now();

// How a file server sends the data of a read.
struct ReadForm {
  bool blockInfo = true;  // block descriptions with checksums on the 8 KiB grid; else raw bytes
  int compressor = -1;    // -1: nothing compressed; else whole blocks that shrink go compressed
  bool encrypt = false;   // the payload travels AES-256-GCM encrypted under a fresh data key
};

constexpr uint32_t kRootCinum = 16;
constexpr uint32_t kRootUniq = 2;
constexpr uint32_t kSnapshotDirCinum = 17;  // never handed out: the gateway reads it as ".snapshot"

struct DirEntry {
  Fid fid;
  uint64_t cookie = 0;
};

struct Inode {
  Fid fid;
  int type = 1;  // FileType
  uint32_t mode = 0644, nlink = 1, uid = 0, gid = 0;
  uint64_t size = 0;
  Time atime, mtime, ctime;
  // Regular files.
  bool canCompress = false;
  uint32_t compressorType = 0;
  uint64_t chunkSize = 0;
  bool wireSecurity = false;
  bool dataInPrimary = true;
  std::map<uint64_t, Fid> chunks;   // chunk index -> chunk fid (primary fids only)
  bool isChunk = false;             // this fid is a chunk of `primary`
  uint64_t chunkIndex = 0;
  Fid primary;
  std::map<uint64_t, std::string> clusters;  // 64 KiB clusters of the bytes this fid holds
  uint64_t dataGen = 0;                      // changes with every change of `clusters`
  std::map<uint64_t, uint64_t> purged;       // chunk cluster index -> stored-cluster id
  std::optional<ReadForm> form;             // overrides the cluster's read form
  // Directories: entries by name, cookies stable for the life of an entry ("." 1, ".." 2).
  std::map<std::string, DirEntry> entries;
  uint64_t nextCookie = 3;
  Fid parent;
  // Symbolic links, volume links and devices.
  std::string target;
  std::string volName;
  int volLinkType = 1;  // VolLinkAttributeType
  int subtype = 0, major = 0, minor = 0;
  std::map<std::string, std::string> xattrs;
};

struct ServerInfo {
  uint32_t ip = 0;
  uint16_t port = 0;
  uint64_t serverId = 0;
  bool running = false;
  std::string topology;
};

struct Container {
  uint32_t cid = 0;
  uint32_t volumeId = 0;
  std::vector<int> servers;  // file-server indexes; servers[0] is the master
  uint32_t nextCinum = 32;
  bool tierStore = false;    // holds the fragments of tiered clusters
};

struct Volume {
  uint32_t id = 0;
  std::string name;
  std::string mountPath;
  uint32_t rootCid = 0;
  std::vector<uint32_t> dataCids;
  size_t nextData = 0;
  uint64_t quotaMb = 0;
  uint64_t usedMb = 0;
  bool hasTier = false;
  bool ecTier = false;           // the tier is erasure-coded
  uint64_t ecStripeDepthMb = 0;
};

struct BlockRep {
  uint32_t crc = 0;
  bool compressed = false;
  uint32_t clen = 0;
};

// A 64 KiB cluster of a chunk held by the tier: its block descriptions, its stored bytes and
// where those bytes lie, in one or two fragments of tier-store fids.
struct StoredCluster {
  uint64_t id = 0;  // also the identity of the stored unit (LocalVcdidMsg cycleid)
  Fid chunk;
  uint64_t idx = 0;
  uint32_t ctype = 0;
  std::vector<BlockRep> brep;
  std::string stored;
  struct Frag {
    Fid fid;
    uint64_t offset = 0;
    uint32_t length = 0;
  };
  Frag first;
  std::optional<Frag> last;
};

struct PurgeOptions {
  int compressor = -1;       // compress the blocks that shrink with this type
  bool twoFragments = false; // split the stored bytes over two tier-store fids
};

struct ClusterFigures {
  uint64_t capacityMb = 1 << 20;
  uint64_t usedMb = 1 << 18;
  std::optional<uint64_t> freeMb;  // unset: capacity less used
  uint64_t FreeMb() const { return freeMb ? *freeMb : capacityMb - usedMb; }
};

// The encoded form of whole 8 KiB blocks, so that reads of unchanged bytes neither compress
// nor checksum them again. Keyed by the holder fid, its data generation, the block's fid offset
// and the form (-1 plain, else the compression type). It has a lock of its own: reads encode
// after the model's lock is released.
class BlockCache {
 public:
  struct Block {
    bool compressed = false;
    std::string bytes;  // the compressed bytes; empty for a plain block
    uint32_t crc = 0;   // of the bytes as they travel
  };
  using Key = std::tuple<Fid, uint64_t, uint64_t, int>;
  std::shared_ptr<const Block> Find(const Key& k) const;
  void Put(const Key& k, std::shared_ptr<const Block> b);

 private:
  static constexpr size_t kMaxBlocks = 32768;  // 256 MiB of plain data; then it starts over
  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<const Block>> blocks_;
};

// Inodes live in a std::map, so references to them stay valid while others are added.
class Model {
 public:
  Model();

  // Every member below requires mu.
  mutable std::mutex mu;

  // ---- Servers and containers ----
  std::vector<ServerInfo> servers;
  std::map<uint32_t, Container> containers;
  std::map<uint32_t, Volume> volumes;
  ClusterFigures figures;
  uint64_t defaultChunkSize = 268435456;
  ReadForm readForm;  // how reads are answered unless a file says otherwise
  // Changes every successful read reply of a file server after it is encoded (the message and
  // its bulk data), for tests of damaged replies; called without the lock. Empty: none.
  std::function<void(const ReadFileRequest&, ReadFileResponse*, std::string* data)> editRead;
  // Changes every successful write reply once it is built (the data is stored as sent), for
  // tests of short answers; called with the lock held. Empty: none.
  std::function<void(const WriteFileRequest&, WriteFileResponse*)> editWrite;
  // Changes every successful cluster-scan reply once it is built, for tests of scans that do
  // not match the reads; called with the lock held. Empty: none.
  std::function<void(const ScanFileClustersRequest&, ScanFileClustersResponse*)> editScan;
  std::string clusterName = "sim.cluster";
  bool listingIgnoresBytecount = false;  // file servers list past the request's byte limit

  // Adds a volume with a name container and one data container, each with `copies` servers
  // chosen round robin from `firstServer`, and its root directory.
  Volume& AddVolume(const std::string& name, const std::string& mountPath, int copies,
                    int firstServer);
  Volume* VolumeByName(const std::string& name);
  Volume* VolumeOf(uint32_t cid);
  Container* FindContainer(uint32_t cid);
  // The first running server of the container becomes its master when the master is down.
  void PromoteIfMasterDown(Container& c);

  // ---- Namespace ----
  Inode* Find(const Fid& f);
  Inode& NewInode(uint32_t cid, int type, uint32_t mode, uint32_t uid, uint32_t gid);
  // The same with the fid given (tests of handles whose numbers matter); replaces any there.
  Inode& NewInodeAt(const Fid& f, int type, uint32_t mode);
  Fid RootOf(uint32_t cid) const { return {cid, kRootCinum, kRootUniq}; }
  void Link(Inode& dir, const std::string& name, const Fid& fid);
  // Drops a name; the inode goes when its last name is gone (chunks with it).
  void Unlink(Inode& dir, const std::string& name);
  void Remove(const Fid& f);
  // The file whose data a fid holds: itself, or the primary of a chunk.
  Inode* FileOf(Inode& n);
  void FillAttr(const Inode& n, AttrMsg* a) const;
  void FillWeak(const Inode& n, AttrWeakMsg* a) const;
  // uid 0 may do anything; else the owner, group or other bits of the mode (want: 4, 2 or 1).
  static bool Allowed(const Inode& n, const CredentialsMsg& c, uint32_t want);

  // ---- Data ----
  // The limits of a fid's bytes in file offsets: [base, end).
  void Extent(const Inode& fidNode, const Inode& file, uint64_t* base, uint64_t* end) const;
  // len bytes of a fid from off (holes as zeros).
  std::string ReadBytes(const Inode& n, uint64_t off, size_t len) const;
  void WriteBytes(Inode& n, uint64_t off, const uint8_t* in, size_t len);
  void Truncate(Inode& file, uint64_t size);
  Fid ChunkFor(Inode& file, uint64_t index, bool allocate);
  // Whole file bytes in file order (tests).
  std::string FileBytes(Inode& file);
  void WriteFile(Inode& file, uint64_t off, const std::string& bytes);

  // ---- Tier ----
  std::map<uint64_t, StoredCluster> stored;
  // Moves a chunk's cluster to the tier. False when the cluster holds nothing (beyond the end).
  bool Purge(Inode& chunk, uint64_t idx, const PurgeOptions& o);
  // Brings a purged cluster back into its chunk.
  void Recall(Inode& chunk, uint64_t idx);
  bool AnyPurged(const Inode& chunk, uint64_t off, size_t len) const;
  uint32_t tierStoreCid = 0;
  // The `lblocks` reads of tier-store fids report (an erasure-coded tier's stripelet that is or
  // is not written fully). Unset: the 8 KiB blocks the fid holds.
  std::optional<uint32_t> fragmentLblocks;
  uint32_t gatewayIp = 0;  // the tiering gateway, 0 when there is none
  uint16_t gatewayPort = 0;

  uint64_t NextUniq() { return nextUniq_++; }

  // Needs no lock of the model's.
  BlockCache blockCache;

 private:
  uint64_t nextUniq_ = 3;
  uint32_t nextCid_ = 2049;
  uint32_t nextVolumeId_ = 1;
  uint64_t nextStored_ = 1;
  std::map<Fid, Inode> inodes_;
};

}  // namespace qorv::fs::sim
