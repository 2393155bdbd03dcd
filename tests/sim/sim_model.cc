/*
 * Keeps the simulated cluster's whole state in memory: servers, containers and volumes, the inodes
 * with their directory entries, and file data as sparse clusters of kClusterSize bytes. File
 * offsets are resolved to a holder, either the file's own inode or a chunk inode made by ChunkFor,
 * and ReadBytes and WriteBytes then work on offsets relative to that holder. Purge packs a cluster
 * into a stored record and marks it purged, and Recall unpacks it again, which WriteBytes does by
 * itself before changing such a cluster. Model's methods take no lock, so threads sharing a model
 * must hold its mutex mu around them; BlockCache locks itself.
 */
#include "sim/sim_model.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>

namespace qorv::fs::sim {

Fid FromMsg(const FidMsg& m) { return {m.cid(), m.cinum(), m.uniq()}; }

void ToMsg(const Fid& f, FidMsg* m) {
  m->set_cid(f.cid);
  m->set_cinum(f.cinum);
  m->set_uniq(f.uniq);
}

std::string FidText(const Fid& f) {
  return std::to_string(f.cid) + "." + std::to_string(f.cinum) + "." + std::to_string(f.uniq);
}

// The second field counts units of 100 microseconds, so 123456 microseconds become 1234 and the
// range is 0 to 9999.
Time Now() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return {static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec / 100)};
}

Model::Model() {}

// ---- Servers and containers -------------------------------------------------------------------

Volume& Model::AddVolume(const std::string& name, const std::string& mountPath, int copies,
                         int firstServer) {
  // The servers must be in place before the first volume, since place takes a modulus of their
  // count. Clamping copies to that count keeps a container from listing one server twice.
  const int n = static_cast<int>(servers.size());
  copies = std::max(1, std::min(copies, n));
  // Replicas go to consecutive servers, wrapping at the end: with 3 servers, first 2 and 2 copies
  // the list is 2, 0. The first entry is the master, as PromoteIfMasterDown relies on.
  auto place = [&](int first) {
    Container c;
    c.cid = nextCid_++;
    for (int i = 0; i < copies; ++i) c.servers.push_back((first + i) % n);
    return c;
  };
  Volume v;
  v.id = nextVolumeId_++;
  v.name = name;
  v.mountPath = mountPath;
  Container nameC = place(firstServer);
  nameC.volumeId = v.id;
  v.rootCid = nameC.cid;
  // Starting one server further on gives the data container a different master from the name
  // container whenever there is more than one server.
  Container dataC = place(firstServer + 1);
  dataC.volumeId = v.id;
  v.dataCids.push_back(dataC.cid);
  containers[nameC.cid] = nameC;
  containers[dataC.cid] = dataC;
  // The root is built by hand because its fid follows from the container id through RootOf, while
  // NewInode would draw a fresh one. It is its own parent.
  Inode root;
  root.fid = RootOf(nameC.cid);
  root.type = FTDirectory;
  root.mode = 0777;
  root.nlink = 2;
  root.atime = root.mtime = root.ctime = Now();
  root.parent = root.fid;
  inodes_[root.fid] = root;
  volumes[v.id] = v;
  return volumes[v.id];
}

Volume* Model::VolumeByName(const std::string& name) {
  for (auto& [id, v] : volumes) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// Null means either an unknown container or one whose volumeId matches no volume.
Volume* Model::VolumeOf(uint32_t cid) {
  Container* c = FindContainer(cid);
  if (c == nullptr) return nullptr;
  auto it = volumes.find(c->volumeId);
  return it == volumes.end() ? nullptr : &it->second;
}

Container* Model::FindContainer(uint32_t cid) {
  auto it = containers.find(cid);
  return it == containers.end() ? nullptr : &it->second;
}

// Moves the first running replica to the front and puts the old master in its place: 0, 1, 2 with
// 0 and 1 down becomes 2, 1, 0. The order stays as it is if no replica runs, and an old master
// that comes back does not regain its place here.
void Model::PromoteIfMasterDown(Container& c) {
  if (c.servers.empty() || servers[static_cast<size_t>(c.servers[0])].running) return;
  for (size_t i = 1; i < c.servers.size(); ++i) {
    if (servers[static_cast<size_t>(c.servers[i])].running) {
      std::swap(c.servers[0], c.servers[i]);
      return;
    }
  }
}

// ---- Namespace --------------------------------------------------------------------------------

Inode* Model::Find(const Fid& f) {
  auto it = inodes_.find(f);
  return it == inodes_.end() ? nullptr : &it->second;
}

// Returns a reference to the inode stored in the table, so callers can go on filling it in. An
// unknown container gives cinum 0, but the uniq is still drawn anew.
Inode& Model::NewInode(uint32_t cid, int type, uint32_t mode, uint32_t uid, uint32_t gid) {
  Container* c = FindContainer(cid);
  Inode n;
  n.fid = {cid, c != nullptr ? c->nextCinum++ : 0, static_cast<uint32_t>(NextUniq())};
  n.type = type;
  n.mode = mode;
  n.uid = uid;
  n.gid = gid;
  n.atime = n.mtime = n.ctime = Now();
  n.chunkSize = defaultChunkSize;
  return inodes_[n.fid] = n;
}

// An existing entry of that name is replaced and gets a new cookie. Link counts are not touched
// here, neither the target's nor the directory's.
void Model::Link(Inode& dir, const std::string& name, const Fid& fid) {
  dir.entries[name] = {fid, dir.nextCookie++};
  dir.mtime = dir.ctime = Now();
}

void Model::Unlink(Inode& dir, const std::string& name) {
  auto it = dir.entries.find(name);
  if (it == dir.entries.end()) return;
  // Copied, because erasing the entry destroys the fid it holds.
  const Fid f = it->second.fid;
  dir.entries.erase(it);
  dir.mtime = dir.ctime = Now();
  Inode* n = Find(f);
  if (n == nullptr) return;
  // A directory goes at once whatever its link count, and the parent's count drops by one but not
  // below 2. Its own entries are not looked at, so whether it is empty is for the caller to check.
  if (n->type == FTDirectory) {
    dir.nlink = dir.nlink > 2 ? dir.nlink - 1 : 2;
    Remove(f);
    return;
  }
  n->ctime = Now();
  if (n->nlink > 1) {
    --n->nlink;
    return;
  }
  Remove(f);
}

void Model::Remove(const Fid& f) {
  Inode* n = Find(f);
  if (n == nullptr) return;
  // The chunks go first, as the list of them lives in the inode that the next line destroys.
  for (const auto& [k, chunk] : n->chunks) inodes_.erase(chunk);
  inodes_.erase(f);
}

// Null when n is a chunk whose primary inode is no longer in the table.
Inode* Model::FileOf(Inode& n) { return n.isChunk ? Find(n.primary) : &n; }

void Model::FillAttr(const Inode& n, AttrMsg* a) const {
  a->set_type(static_cast<FileType>(n.type));
  a->set_mode(n.mode);
  a->set_nlink(n.nlink);
  a->set_uid(n.uid);
  a->set_gid(n.gid);
  a->set_size(n.size);
  // Blocks of 512 bytes, rounded up: size 0 gives 0, 1 gives 1 and 513 gives 2. It follows from
  // the size alone, so holes count too.
  a->set_nblocks((n.size + 511) / 512);
  auto t = [](const Time& src, FileTimeMsg* dst) {
    dst->set_sec(src.sec);
    dst->set_husec(src.husec);
  };
  t(n.atime, a->mutable_atime());
  t(n.mtime, a->mutable_mtime());
  t(n.ctime, a->mutable_ctime());
  if (n.type == FTDirectory) {
    // A directory's defaults for the files made in it.
    a->set_cancompress(n.canCompress);
    a->set_chunksize(n.chunkSize);
    a->set_compressortype(n.compressorType);
  }
  if (n.type == FTRegular) {
    a->set_cancompress(n.canCompress);
    a->set_chunksize(n.chunkSize);
    a->set_compressortype(n.compressorType);
    a->set_wiresecurityenabled(n.wireSecurity);
    a->set_datainprimaryfid(n.dataInPrimary);
  }
  if (n.type == FTVolLink) {
    a->set_volname(n.volName);
    a->mutable_vollinkattr()->set_type(static_cast<VolLinkAttributeType>(n.volLinkType));
  }
  if (n.type == FTDevice) {
    a->set_subtype(static_cast<FileSubType>(n.subtype));
    a->set_major(n.major);
    a->set_minor(n.minor);
  }
}

void Model::FillWeak(const Inode& n, AttrWeakMsg* a) const {
  a->set_size(n.size);
  a->mutable_mtime()->set_sec(n.mtime.sec);
  a->mutable_mtime()->set_husec(n.mtime.husec);
  a->mutable_ctime()->set_sec(n.ctime.sec);
  a->mutable_ctime()->set_husec(n.ctime.husec);
}

// Exactly one class of mode bits decides: the owner's, else the group's, else the others'. With
// mode 0604 a group member is refused reading although others may read. Credentials without a uid
// count as 65534, and uid 0 passes every check.
bool Model::Allowed(const Inode& n, const CredentialsMsg& c, uint32_t want) {
  const uint32_t uid = c.has_uid() ? c.uid() : 65534;
  if (uid == 0) return true;
  uint32_t bits = n.mode & 7;
  if (uid == n.uid) {
    bits = (n.mode >> 6) & 7;
  } else {
    for (uint32_t g : c.gids()) {
      if (g == n.gid) bits = (n.mode >> 3) & 7;
    }
  }
  return (bits & want) == want;
}

// ---- Data -------------------------------------------------------------------------------------

void Model::Extent(const Inode& fidNode, const Inode& file, uint64_t* base, uint64_t* end) const {
  // Gives the file range a fid covers, end exclusive. Chunk 2 covers from 2 to 3 times chunkSize;
  // an unchunked file (chunkSize 0) has no upper bound; the primary of a chunked file covers its
  // first cluster if dataInPrimary is set.
  if (fidNode.isChunk) {
    *base = fidNode.chunkIndex * file.chunkSize;
    *end = *base + file.chunkSize;
    return;
  }
  *base = 0;
  *end = file.chunkSize != 0 && file.dataInPrimary ? kClusterSize : UINT64_MAX;
  // The line above yields UINT64_MAX for this case too, so without this a primary that holds no
  // data would claim the whole file.
  if (file.chunkSize != 0 && !file.dataInPrimary) *end = 0;
}

// The shared pointer keeps a block alive for its reader even if Put empties the cache meanwhile.
std::shared_ptr<const BlockCache::Block> BlockCache::Find(const Key& k) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = blocks_.find(k);
  return it == blocks_.end() ? nullptr : it->second;
}

void BlockCache::Put(const Key& k, std::shared_ptr<const Block> b) {
  std::lock_guard<std::mutex> l(mu_);
  // A full cache is dropped as a whole instead of evicting single blocks.
  if (blocks_.size() >= kMaxBlocks) blocks_.clear();
  blocks_[k] = std::move(b);
}

// Returns exactly len bytes and does not stop at the file's size. Absent clusters read as zeros,
// and so do purged ones, since Purge erases their entry; AnyPurged tells the two apart.
std::string Model::ReadBytes(const Inode& n, uint64_t off, size_t len) const {
  std::string out;
  out.reserve(len);
  while (len > 0) {
    const uint64_t idx = off / kClusterSize;
    const size_t in = static_cast<size_t>(off % kClusterSize);
    const size_t k = std::min(len, kClusterSize - in);
    auto it = n.clusters.find(idx);
    if (it == n.clusters.end()) {
      out.append(k, '\0');
    } else {
      out.append(it->second, in, k);
    }
    off += k;
    len -= k;
  }
  return out;
}

void Model::WriteBytes(Inode& n, uint64_t off, const uint8_t* in, size_t len) {
  while (len > 0) {
    const uint64_t idx = off / kClusterSize;
    const size_t at = static_cast<size_t>(off % kClusterSize);
    const size_t k = std::min(len, kClusterSize - at);
    // The write may cover only part of the cluster, so the stored bytes must come back first or
    // the rest would be lost. It also keeps a cluster from being both purged and present.
    if (n.purged.count(idx) != 0) Recall(n, idx);
    std::string& c = n.clusters[idx];
    ++n.dataGen;
    // A new cluster gets its full length at once, which the memcpy below and the reads in
    // ReadBytes depend on.
    if (c.empty()) c.assign(kClusterSize, '\0');
    memcpy(c.data() + at, in, k);
    in += k;
    off += k;
    len -= k;
  }
}

namespace {

// Zeroes a fid's bytes from `from` (a fid-relative offset) on.
void ZeroFrom(Inode& n, uint64_t from) {
  // Clusters wholly past the cut are erased and become holes; the one it falls in keeps its head.
  // Cutting at one and a half clusters leaves cluster 0, zeroes the second half of cluster 1 and
  // erases cluster 2.
  ++n.dataGen;
  for (auto it = n.clusters.begin(); it != n.clusters.end();) {
    const uint64_t start = it->first * kClusterSize;
    if (start >= from) {
      it = n.clusters.erase(it);
      continue;
    }
    if (from < start + kClusterSize) {
      memset(it->second.data() + (from - start), 0, start + kClusterSize - from);
    }
    ++it;
  }
}

}  // namespace

// Growing only raises the size. Shrinking therefore has to clear the clusters' bytes past the new
// end, or a later growth would show them again.
void Model::Truncate(Inode& file, uint64_t size) {
  if (size < file.size) {
    ZeroFrom(file, size);
    for (auto& [k, chunkFid] : file.chunks) {
      Inode* c = Find(chunkFid);
      if (c == nullptr) continue;
      const uint64_t cbase = k * file.chunkSize;
      // Turns the new size into an offset within the chunk. Cut to one and a half chunks, chunk 0
      // gets an offset past its end and keeps its data, chunk 1 is cleared from its middle and
      // chunk 2 from 0.
      ZeroFrom(*c, size > cbase ? size - cbase : 0);
    }
  }
  file.size = size;
  file.mtime = file.ctime = Now();
}

// Without allocate a missing chunk yields a zero fid, which readers treat as a hole.
Fid Model::ChunkFor(Inode& file, uint64_t index, bool allocate) {
  auto it = file.chunks.find(index);
  if (it != file.chunks.end()) return it->second;
  if (!allocate) return {};
  Volume* v = VolumeOf(file.fid.cid);
  // New chunks go round the volume's data containers in turn, or into the file's own container if
  // there are none.
  const uint32_t cid =
      v != nullptr && !v->dataCids.empty() ? v->dataCids[v->nextData++ % v->dataCids.size()]
                                           : file.fid.cid;
  Inode& c = NewInode(cid, FTRegular, file.mode, file.uid, file.gid);
  c.isChunk = true;
  c.chunkIndex = index;
  c.primary = file.fid;
  file.chunks[index] = c.fid;
  return c.fid;
}

std::string Model::FileBytes(Inode& file) {
  std::string out;
  out.reserve(file.size);
  uint64_t off = 0;
  while (off < file.size) {
    Inode* holder = &file;
    uint64_t fidOff = off;
    uint64_t end = file.size;
    // With dataInPrimary the first cluster lies in the primary and the rest in chunks, whose
    // offsets are not shifted for it. With chunks of four clusters, cluster 1 of the file is
    // cluster 1 of chunk 0, and that chunk's cluster 0 stays unused.
    if (file.chunkSize != 0 && !(file.dataInPrimary && off < kClusterSize)) {
      const uint64_t k = off / file.chunkSize;
      const Fid cf = ChunkFor(file, k, false);
      holder = cf.IsZero() ? nullptr : Find(cf);
      fidOff = off - k * file.chunkSize;
      end = std::min(end, (k + 1) * file.chunkSize);
    } else if (file.chunkSize != 0) {
      end = std::min(end, uint64_t{kClusterSize});
    }
    const size_t n = static_cast<size_t>(end - off);
    if (holder != nullptr) {
      out += ReadBytes(*holder, fidOff, n);
    } else {
      out.append(n, '\0');
    }
    off = end;
  }
  return out;
}

// Splits the range as FileBytes does, but allocates the chunks it lacks. The size is kept on the
// primary alone, and a write inside the file leaves it unchanged.
void Model::WriteFile(Inode& file, uint64_t off, const std::string& bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  uint64_t at = off;
  const uint64_t stop = off + bytes.size();
  while (at < stop) {
    Inode* holder = &file;
    uint64_t fidOff = at;
    uint64_t end = stop;
    if (file.chunkSize != 0 && !(file.dataInPrimary && at < kClusterSize)) {
      const uint64_t k = at / file.chunkSize;
      const Fid cf = ChunkFor(file, k, true);
      holder = Find(cf);
      fidOff = at - k * file.chunkSize;
      end = std::min(end, (k + 1) * file.chunkSize);
    } else if (file.chunkSize != 0) {
      end = std::min(end, uint64_t{kClusterSize});
    }
    WriteBytes(*holder, fidOff, p + (at - off), static_cast<size_t>(end - at));
    at = end;
  }
  file.size = std::max(file.size, stop);
  file.mtime = file.ctime = Now();
}

// ---- Tier -------------------------------------------------------------------------------------

bool Model::Purge(Inode& chunk, uint64_t idx, const PurgeOptions& o) {
  // The index counts clusters within this fid. Purging a purged cluster again succeeds without
  // change; a lost primary or a cluster starting at or past the end of the file fails.
  if (chunk.purged.count(idx) != 0) return true;
  Inode* file = FileOf(chunk);
  if (file == nullptr) return false;
  uint64_t base = 0;
  uint64_t end = 0;
  Extent(chunk, *file, &base, &end);
  const uint64_t clusterStart = base + idx * kClusterSize;
  if (clusterStart >= file->size) return false;
  // Only bytes inside the file are stored. A file ending 100 bytes into this cluster gives 100.
  const size_t valid =
      static_cast<size_t>(std::min<uint64_t>(kClusterSize, file->size - clusterStart));
  const std::string bytes = ReadBytes(chunk, idx * kClusterSize, kClusterSize);
  StoredCluster s;
  s.id = nextStored_++;
  s.chunk = chunk.fid;
  s.idx = idx;
  s.ctype = o.compressor >= 0 ? static_cast<uint32_t>(o.compressor) : 0;
  for (size_t b = 0; b < kClusterSize / kBlockSize; ++b) {
    BlockRep r;
    const size_t from = b * kBlockSize;
    // With valid at kBlockSize + 100 the lengths are kBlockSize, 100, then 0 for the remaining
    // blocks. Empty blocks still get an entry, so the index in brep remains the block number.
    const size_t len = from >= valid ? 0 : std::min(kBlockSize, valid - from);
    std::string comp;
    // Only full blocks are compressed, as Recall unpacks to kBlockSize. A short block, or one
    // CompressBlock declines, is stored raw, so one cluster can mix both kinds. The checksum
    // covers the bytes as stored.
    if (len == kBlockSize && o.compressor >= 0 &&
        CompressBlock(static_cast<uint32_t>(o.compressor), bytes.data() + from, len, &comp)) {
      r.compressed = true;
      r.clen = static_cast<uint32_t>(comp.size());
      r.crc = ByteChecksum(comp.data(), comp.size());
      s.stored += comp;
    } else {
      r.clen = static_cast<uint32_t>(len);
      r.crc = ByteChecksum(bytes.data() + from, len);
      s.stored.append(bytes, from, len);
    }
    s.brep.push_back(r);
  }
  // The stored bytes go to tier-store fids, one per fragment.
  auto place = [&](size_t from, size_t len) {
    Inode& store = NewInode(tierStoreCid, FTRegular, 0600, 0, 0);
    WriteBytes(store, 0, reinterpret_cast<const uint8_t*>(s.stored.data()) + from, len);
    // WriteBytes does not set a size, so it is set here.
    store.size = len;
    return StoredCluster::Frag{store.fid, 0, static_cast<uint32_t>(len)};
  };
  // The split ignores block boundaries: 5 stored bytes become fragments of 2 and 3.
  const size_t firstLen = o.twoFragments ? s.stored.size() / 2 : s.stored.size();
  s.first = place(0, firstLen);
  if (o.twoFragments) s.last = place(firstLen, s.stored.size() - firstLen);
  chunk.clusters.erase(idx);
  ++chunk.dataGen;
  chunk.purged[idx] = s.id;
  stored[s.id] = std::move(s);
  return true;
}

// Rebuilds the cluster from the record's own copy of the stored bytes, not from the fragments. The
// record itself stays, and a later Purge makes a new one with a new id.
void Model::Recall(Inode& chunk, uint64_t idx) {
  auto it = chunk.purged.find(idx);
  if (it == chunk.purged.end()) return;
  const StoredCluster& s = stored[it->second];
  std::string bytes(kClusterSize, '\0');
  // Position in the packed bytes, which advances by each stored length while the target advances
  // by whole blocks. If block 0 was stored in 3000 bytes, block 1 is read from 3000 and written at
  // kBlockSize.
  size_t p = 0;
  for (size_t b = 0; b < s.brep.size(); ++b) {
    const BlockRep& r = s.brep[b];
    if (r.clen == 0) continue;
    if (r.compressed) {
      DecompressBlock(s.ctype, s.stored.data() + p, r.clen, bytes.data() + b * kBlockSize,
                      kBlockSize);
    } else {
      memcpy(bytes.data() + b * kBlockSize, s.stored.data() + p, r.clen);
    }
    p += r.clen;
  }
  chunk.purged.erase(it);
  chunk.clusters[idx] = std::move(bytes);
  ++chunk.dataGen;
}

bool Model::AnyPurged(const Inode& chunk, uint64_t off, size_t len) const {
  // An empty range must be caught here, since off + len - 1 would wrap around at offset 0. The
  // last cluster is inclusive: one byte at kClusterSize - 1 checks cluster 0 alone, two bytes
  // check 0 and 1.
  if (len == 0 || chunk.purged.empty()) return false;
  for (uint64_t c = off / kClusterSize; c <= (off + len - 1) / kClusterSize; ++c) {
    if (chunk.purged.count(c) != 0) return true;
  }
  return false;
}

}  // namespace qorv::fs::sim
