// A file server's data path: reads answered in the cluster's read form (raw, checksummed on the
// 8 KiB grid, compressed per block, encrypted), writes decoded and checked before anything is
// stored, the chunk-fid map and chunk allocation, and the cluster scan and advice of tiered
// files. Reads of the fragments of tiered clusters (tier-store fids) return the stored bytes.
#include <algorithm>
#include <cstring>

#include "fs/proto/fileserver.pb.h"
#include "sim/sim_services.h"

namespace qorv::fs::sim {

namespace {

// Where a read's bytes come from, for the block cache: the holder fid and its data generation.
struct BlockSource {
  // WholeBlock uses the cache after the read handler has released the model's lock.
  BlockCache* cache;
  Fid fid;
  // Part of the cache key: once the holder's generation moves on, blocks encoded from the older
  // contents no longer match.
  uint64_t gen;
};

// A whole 8 KiB block at a grid position in the form `type` (-1 plain; else compressed when it
// shrinks), from the cache or encoded now.
std::shared_ptr<const BlockCache::Block> WholeBlock(const BlockSource& src, uint64_t pos, int type,
                                                    const char* plain) {
  // The key holds the requested type, even if the block turns out not to shrink. That outcome is
  // cached too, so the compression is not tried again for the same contents.
  const BlockCache::Key key{src.fid, src.gen, pos, type};
  if (std::shared_ptr<const BlockCache::Block> b = src.cache->Find(key)) return b;
  auto b = std::make_shared<BlockCache::Block>();
  // The checksum covers the bytes that will be sent: the compressed ones here, the plain ones in
  // the other branch.
  if (type >= 0 && CompressBlock(static_cast<uint32_t>(type), plain, kBlockSize, &b->bytes)) {
    b->compressed = true;
    b->crc = ByteChecksum(b->bytes.data(), b->bytes.size());
  } else {
    // A block that stays plain is cached as a checksum without bytes; the caller sends the data
    // from its own copy. The clear drops whatever an unsuccessful compression left.
    b->bytes.clear();
    b->crc = ByteChecksum(plain, kBlockSize);
  }
  src.cache->Put(key, b);
  return b;
}

// The bulk data of a read reply for `plain`, which starts at fid offset `offset`, with the block
// descriptions that go with it. Plain blocks are sent as they are, so without compression or
// encryption the data is `plain` itself.
void EncodeRead(const ReadForm& form, const BlockSource& src, const ReadFileRequest& q,
                std::string plain, ReadFileResponse* r, std::string* data) {
  // Handles replies without compression. With block descriptions the data is still cut on the
  // grid, so that each piece has its own checksum.
  if (!form.blockInfo || form.compressor < 0) {
    if (form.blockInfo) {
      uint64_t pos = q.offset();
      for (size_t i = 0; i < plain.size();) {
        // Each piece ends at the next grid line or at the end of the data. A read of 10000 bytes
        // at offset 12288 starts 4096 into a block and gives pieces of 4096 and 5904.
        const size_t len = std::min(plain.size() - i, kBlockSize - pos % kBlockSize);
        ReadResponseBlockInfo* b = r->add_blockinfo();
        b->set_iscompressed(false);
        b->set_length(static_cast<uint32_t>(len));
        // A full-length piece necessarily starts on the grid, so its checksum can come from the
        // cache. A shorter one is computed each time, with its position inside the block.
        b->set_crc(len == kBlockSize ? WholeBlock(src, pos, -1, plain.data() + i)->crc
                                     : ByteChecksum(plain.data() + i, len, pos % kBlockSize));
        i += len;
        pos += len;
      }
    }
    *data = std::move(plain);
  } else {
    // A reader that names no highest type (the older procedure) gets LZF without a type field.
    uint32_t type = static_cast<uint32_t>(form.compressor);
    // The type is named only to readers that sent a highest type, and kOldLzf is sent without
    // being named.
    bool sayType = q.has_maxcompressortype() && type != kOldLzf;
    // A reader whose limit lies below the file's compressor also falls back to LZF, but is told so
    // in the type field.
    if (!q.has_maxcompressortype() || type > q.maxcompressortype()) {
      type = kLzf;
      sayType = q.has_maxcompressortype();
    }
    uint64_t pos = q.offset();
    data->reserve(plain.size());
    for (size_t i = 0; i < plain.size();) {
      const size_t len = std::min(plain.size() - i, kBlockSize - pos % kBlockSize);
      ReadResponseBlockInfo* b = r->add_blockinfo();
      std::shared_ptr<const BlockCache::Block> whole;
      // Only whole blocks are compressed. The pieces at an unaligned start or a short end are sent
      // plain, which DecodeWrite demands of writers as well.
      if (len == kBlockSize) whole = WholeBlock(src, pos, static_cast<int>(type), plain.data() + i);
      if (whole && whole->compressed) {
        b->set_iscompressed(true);
        b->set_length(static_cast<uint32_t>(whole->bytes.size()));
        b->set_crc(whole->crc);
        if (sayType) b->set_compressortype(type);
        *data += whole->bytes;
      } else {
        b->set_iscompressed(false);
        b->set_length(static_cast<uint32_t>(len));
        // When a whole block did not shrink, the cached checksum is that of its plain bytes and
        // can be used here.
        b->set_crc(whole ? whole->crc : ByteChecksum(plain.data() + i, len, pos % kBlockSize));
        data->append(plain, i, len);
      }
      i += len;
      // The position advances by plain bytes, while a block's length counts the bytes sent. A
      // block of 8192 that shrank to 3000 has length 3000 and still moves the position by 8192.
      pos += len;
    }
  }
  // Sealing comes last, so the block checksums describe the data beneath the encryption. The
  // length in the reply is that of the sealed bytes. An empty read is not sealed and carries no
  // key.
  if (form.encrypt && !data->empty()) {
    const std::string key = RandomKey();
    *data = Seal(key, data->data(), data->size());
    r->set_encryptedlength(static_cast<uint32_t>(data->size()));
    r->mutable_datakey()->set_key(key);
  }
}

}  // namespace

// Undoes a writer's encoding in reverse: open the seal, then check and unpack the blocks, then
// compare with the count. *plain must be empty on entry, because its size is used as the progress
// so far. On false, *why holds the reason and *plain may hold the blocks decoded before the
// failure.
bool DecodeWrite(const WriteFileRequest& q, const std::string& data, std::string* plain,
                 std::string* why) {
  std::string opened;
  const std::string* payload = &data;
  // The presence of the length field is what marks the payload as encrypted.
  if (q.has_encryptedlength()) {
    if (data.size() != q.encryptedlength()) {
      *why = "encrypted length " + std::to_string(q.encryptedlength()) + " but " +
             std::to_string(data.size()) + " bytes";
      return false;
    }
    if (!Open(q.datakey().key(), data.data(), data.size(), &opened)) {
      *why = "payload does not authenticate";
      return false;
    }
    payload = &opened;
  }
  // Without block descriptions there are no checksums to compare; the count at the end is the one
  // remaining check.
  if (q.blockinfo_size() == 0) {
    *plain = *payload;
  } else {
    // One type applies to all compressed blocks of the request, with LZF when none is named.
    const uint32_t type = q.has_compressortype() ? q.compressortype() : kLzf;
    // Two positions run side by side: pos in the fid, p in the payload. A block compressed to 3000
    // bytes moves p by 3000 and pos by 8192.
    uint64_t pos = q.offset();
    size_t p = 0;
    for (int i = 0; i < q.blockinfo_size(); ++i) {
      const WriteRequestBlockInfo& b = q.blockinfo(i);
      const std::string at = "block " + std::to_string(i) + ": ";
      if (p + b.length() > payload->size()) {
        *why = at + "beyond the data";
        return false;
      }
      const char* bytes = payload->data() + p;
      if (b.iscompressed()) {
        char out[kBlockSize];
        // A compressed block always unpacks to a full 8 KiB, so it can only stand at a grid line.
        if (pos % kBlockSize != 0) {
          *why = at + "compressed off the 8 KiB grid";
          return false;
        }
        // Taken over the compressed bytes, so damage is found before the decompressor sees them.
        if (ByteChecksum(bytes, b.length()) != b.crc()) {
          *why = at + "checksum";
          return false;
        }
        if (!DecompressBlock(type, bytes, b.length(), out, kBlockSize)) {
          *why = at + "does not decompress";
          return false;
        }
        plain->append(out, kBlockSize);
        pos += kBlockSize;
      } else {
        // A plain block must reach exactly to the next grid line or to the end of the count. For
        // 5000 bytes at offset 6144 that means 2048 and then 2952. The inner test keeps the
        // subtraction from wrapping once the count is reached.
        const size_t want = std::min<uint64_t>(q.count() > plain->size() ? q.count() - plain->size() : 0,
                                               kBlockSize - pos % kBlockSize);
        if (b.length() != want) {
          *why = at + "length " + std::to_string(b.length()) + ", the grid says " +
                 std::to_string(want);
          return false;
        }
        if (ByteChecksum(bytes, b.length(), pos % kBlockSize) != b.crc()) {
          *why = at + "checksum";
          return false;
        }
        plain->append(bytes, b.length());
        pos += b.length();
      }
      p += b.length();
    }
    if (p != payload->size()) {
      *why = "data longer than its blocks";
      return false;
    }
  }
  // Also catches a compressed block that overshoots: it adds 8192 bytes, so a write with count
  // 5000 ending in one fails here.
  if (plain->size() != q.count()) {
    *why = "count " + std::to_string(q.count()) + " but " + std::to_string(plain->size()) +
           " bytes";
    return false;
  }
  return true;
}

// Derived from the fid alone, so the read handler can rebuild the token and compare.
std::string AccessToken(const Fid& fragment) { return "sim-access:" + FidText(fragment); }

// Names a chunk and its purged cluster indexes in one string; ParseLocationToken reads it back, so
// the two must change together.
std::string LocationToken(const Fid& chunk, const std::vector<uint64_t>& purgedIdx) {
  std::string t = "sim-location:" + FidText(chunk);
  for (uint64_t i : purgedIdx) t += ":" + std::to_string(i);
  return t;
}

// Splits "sim-location:5.16.2:3:7" into the fid 5.16.2 and the indexes 3 and 7. A wrong head or an
// incomplete fid gives false and leaves *purgedIdx alone, though *chunk may be partly set.
bool ParseLocationToken(const std::string& token, Fid* chunk, std::vector<uint64_t>* purgedIdx) {
  const std::string head = "sim-location:";
  if (token.compare(0, head.size(), head) != 0) return false;
  std::string rest = token.substr(head.size());
  if (sscanf(rest.c_str(), "%u.%u.%u", &chunk->cid, &chunk->cinum, &chunk->uniq) != 3) {
    return false;
  }
  purgedIdx->clear();
  // Each number starts after a colon and strtoull stops at the next one. A token without indexes
  // gives an empty list.
  for (size_t c = rest.find(':'); c != std::string::npos; c = rest.find(':', c + 1)) {
    purgedIdx->push_back(strtoull(rest.c_str() + c + 1, nullptr, 10));
  }
  return true;
}

void FileServerService::AddDataProcedures() {
  Model* m = m_;
  auto get = [this](const FidMsg& f, bool change, int* status) { return Get(f, change, status); };

  // The model's lock covers finding the bytes; checksums, compression and the cipher run after.
  auto read = [m, get](CallContext& c, const ReadFileRequest& q, ReadFileResponse* r) {
    ReadForm form;
    BlockSource src{&m->blockCache, {}, 0};
    std::string plain;
    // Copied while the lock is held and called after its release, so the call does not depend on
    // the model's member staying unchanged.
    std::function<void(const ReadFileRequest&, ReadFileResponse*, std::string*)> edit;
    {
      std::lock_guard<std::mutex> l(m->mu);
      int st = 0;
      Inode* n = get(q.fid(), false, &st);
      if (n == nullptr) return Done(r, st);
      src.fid = n->fid;
      // Read under the same lock as the bytes, so the cache key belongs to exactly the contents
      // that get encoded.
      src.gen = n->dataGen;
      Container* ct = m->FindContainer(n->fid.cid);
      if (ct != nullptr && ct->tierStore) {
        // A fragment of a tiered cluster: the stored bytes, for the holder of its access token.
        if (q.tieredaccesstoken() != AccessToken(n->fid)) return Done(r, int{kEACCES});
        // Clamps to the stored size: for a fragment of 10000 bytes, a read of 8192 at offset 8192
        // returns 1808, and one past the end returns nothing.
        const uint64_t end = std::min<uint64_t>(n->size, q.offset() + q.count());
        const size_t len = end > q.offset() ? static_cast<size_t>(end - q.offset()) : 0;
        plain = m->ReadBytes(*n, q.offset(), len);
        // Stored bytes go out without block descriptions and are not compressed again; the
        // encryption follows the form kept with the fragment.
        form.blockInfo = false;
        form.encrypt = n->form && n->form->encrypt;
        // Counts 8 KiB blocks rounded up, so 10000 bytes are 2, unless the model prescribes a
        // number.
        r->set_lblocks(m->fragmentLblocks
                           ? *m->fragmentLblocks
                           : static_cast<uint32_t>((n->size + kBlockSize - 1) / kBlockSize));
      } else {
        // The fid may be a chunk, so type, rights and size come from the file it belongs to.
        Inode* file = m->FileOf(*n);
        if (file == nullptr) return Done(r, int{kESTALE});
        if (file->type != FTRegular) return Done(r, file->type == FTDirectory ? kEISDIR : kEINVAL);
        if (!Model::Allowed(*file, q.creds(), 4)) return Done(r, int{kEACCES});
        uint64_t base = 0;
        uint64_t limit = 0;
        m->Extent(*n, *file, &base, &limit);
        // Request offsets count from the start of the fid, while size and limit are file offsets.
        // For a chunk from 65536 to 131072 in a file of 70000 bytes, a read of 8192 at offset 0
        // ends at 70000 and returns 4464 bytes.
        const uint64_t at = base + q.offset();
        const uint64_t end = std::min({file->size, limit, at + q.count()});
        const size_t len = end > at ? static_cast<size_t>(end - at) : 0;
        // Checked before the bytes are fetched: one purged cluster in the range turns the whole
        // read away with kPurged.
        if (m->AnyPurged(*n, q.offset(), len)) return Done(r, int{kPurged});
        plain = m->ReadBytes(*n, q.offset(), len);
        form = file->form ? *file->form : m->readForm;
        // The end of file is judged against the whole file, not the chunk, so a read that stops at
        // a chunk's limit does not report it unless the file ends there.
        r->set_eof(at + len >= file->size);
        r->set_islastfilelet(!n->isChunk && limit >= file->size);
        if (q.needrespattrs()) m->FillAttr(*file, r->mutable_attr());
      }
      edit = m->editRead;
    }
    // Counts plain bytes, whatever the encoding makes of them, and must be taken before plain is
    // moved away.
    r->set_count(static_cast<uint32_t>(plain.size()));
    EncodeRead(form, src, q, std::move(plain), r, &c.replyData);
    // Runs last so that it sees, and may alter, the finished reply and its data.
    if (edit) edit(q, r, &c.replyData);
    return Done(r, 0);
  };
  On<ReadFileRequest, ReadFileResponse>(FileReadMCProc, read);
  On<ReadFileRequest, ReadFileResponse>(FileReadProc, read);

  auto write = [m, get](CallContext& c, const WriteFileRequest& q, WriteFileResponse* r) {
    // The decoding (opening, checksums, decompression) needs nothing of the model: it runs
    // before the lock, so that connections to every peer decode at once; its verdict still
    // comes after the file's own checks.
    std::string plain;
    std::string why;
    // The count is the client's number, so at most 1 MiB is reserved in advance; a longer write
    // lets the string grow.
    plain.reserve(std::min<uint64_t>(q.count(), uint64_t{1} << 20));
    const bool decoded = DecodeWrite(q, *c.data, &plain, &why);
    std::lock_guard<std::mutex> l(m->mu);
    int st = 0;
    Inode* n = get(q.fid(), true, &st);
    if (n == nullptr) return Done(r, st);
    Inode* file = m->FileOf(*n);
    if (file == nullptr) return Done(r, int{kESTALE});
    if (file->type != FTRegular) return Done(r, file->type == FTDirectory ? kEISDIR : kEINVAL);
    if (!Model::Allowed(*file, q.creds(), 2)) return Done(r, int{kEACCES});
    // The verdict is used only now, so a stale fid or a missing right is reported in preference to
    // damaged data.
    if (!decoded) {
      c.note = why;
      return Done(r, int{kEIO});
    }
    uint64_t base = 0;
    uint64_t limit = 0;
    m->Extent(*n, *file, &base, &limit);
    const uint64_t at = base + q.offset();
    // A write must fit into the fid's extent and is not carried over into the next chunk. With an
    // extent from 65536 to 131072, 8192 bytes at offset 61440 would end at 135168 and are refused.
    if (at + plain.size() > limit) {
      c.note = "write beyond the fid's extent";
      return Done(r, int{kEINVAL});
    }
    m->FillWeak(*file, r->mutable_preopattr());
    m->WriteBytes(*n, q.offset(), reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    // The size only grows: a write inside the file leaves it, and one past the end moves it to the
    // last byte written.
    file->size = std::max(file->size, at + plain.size());
    file->mtime = file->ctime = Now();
    r->set_count(static_cast<uint32_t>(plain.size()));
    // Compared with the size as updated by this write.
    r->set_islastfilelet(!n->isChunk && limit >= file->size);
    if (q.needrespattrs()) m->FillAttr(*file, r->mutable_postopattr());
    // Unlike the edit of a read, this one runs with the model's lock held, so it must not take
    // that lock again.
    if (m->editWrite) m->editWrite(q, r);
    return Done(r, 0);
  };
  On<WriteFileRequest, WriteFileResponse>(FileWriteMCProc, write);
  On<WriteFileRequest, WriteFileResponse>(FileWriteProc, write);

  On<GetFidMapRequest, GetFidMapResponse>(
      GetFidMapProc, [m, get](CallContext&, const GetFidMapRequest& q, GetFidMapResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        int st = 0;
        Inode* f = get(q.primaryfid(), false, &st);
        if (f == nullptr) return Done(r, st);
        // The map belongs to the file's primary fid; a chunk's fid is refused.
        if (f->type != FTRegular || f->isChunk) return Done(r, int{kEINVAL});
        const uint64_t chunks =
            f->chunkSize == 0 ? 0 : (f->size + f->chunkSize - 1) / f->chunkSize;
        const uint64_t stop = std::min<uint64_t>(q.chunkindex() + q.nchunks(), chunks);
        for (uint64_t k = q.chunkindex(); k < stop; ++k) {
          ToMsg(m->ChunkFor(*f, k, false), r->add_fid());
        }
        // With 3 chunks, asking for 2 from index 0 leaves eof false, and asking for 2 from index 2
        // sets it.
        r->set_eof(q.chunkindex() + q.nchunks() >= chunks);
        return Done(r, 0);
      });

  On<AllocateFidRequest, AllocateFidResponse>(
      AllocateFidProc,
      [m, get](CallContext&, const AllocateFidRequest& q, AllocateFidResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        int st = 0;
        Inode* f = get(q.primaryfid(), true, &st);
        if (f == nullptr) return Done(r, st);
        // Without a chunk size an index has no place in the file, so nothing can be allocated.
        if (f->type != FTRegular || f->isChunk || f->chunkSize == 0) return Done(r, int{kEINVAL});
        if (!Model::Allowed(*f, q.creds(), 2)) return Done(r, int{kEACCES});
        ToMsg(m->ChunkFor(*f, q.chunkindex(), true), r->mutable_fid());
        return Done(r, 0);
      });

  On<AdviseFileRequest, AdviseFileResponse>(
      AdviseFileProc, [m, get](CallContext& c, const AdviseFileRequest& q, AdviseFileResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        int st = 0;
        // The advice changes nothing in the model: the fid is checked, the call is noted and
        // answered with success.
        if (get(q.fid(), false, &st) == nullptr) return Done(r, st);
        c.note = "advise " + std::to_string(q.type()) + " " + std::to_string(q.offset()) + "+" +
                 std::to_string(q.count());
        return Done(r, 0);
      });

  On<ScanFileClustersRequest, ScanFileClustersResponse>(
      FileClusterScanProc,
      [m, get](CallContext&, const ScanFileClustersRequest& q, ScanFileClustersResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        int st = 0;
        Inode* n = get(q.fid(), false, &st);
        if (n == nullptr) return Done(r, st);
        Inode* file = m->FileOf(*n);
        if (file == nullptr || file->type != FTRegular) return Done(r, int{kEINVAL});
        uint64_t base = 0;
        uint64_t limit = 0;
        m->Extent(*n, *file, &base, &limit);
        std::vector<uint64_t> purgedIdx;
        // Indexes count clusters from the start of the fid; base turns them into file offsets. The
        // scan ends early at the end of the file or of the fid's extent, so fewer clusters than
        // requested may come back.
        for (uint64_t idx = q.idx(); idx < q.idx() + q.count(); ++idx) {
          const uint64_t start = base + idx * kClusterSize;
          if (start >= file->size || start >= limit) break;
          ScanFileClustersResponse_Cluster* cl = r->add_clusters();
          cl->set_idx(idx);
          auto p = n->purged.find(idx);
          if (p != n->purged.end()) {
            // The blocks of a purged cluster are described from what was recorded when it was
            // stored, without reading its bytes.
            const StoredCluster& s = m->stored[p->second];
            cl->set_purged(true);
            cl->set_ctype(static_cast<FileCompressionType>(s.ctype));
            for (const BlockRep& b : s.brep) {
              auto* br = cl->add_brep();
              br->set_crc(b.crc);
              br->set_compressed(b.compressed);
              br->set_clen(b.clen);
            }
            cl->mutable_lvcdid()->set_cycleid(s.id);
            cl->mutable_lvcdid()->set_seqnum(n->fid.cinum);
            cl->mutable_lvcdid()->set_localext(static_cast<uint32_t>(idx));
            // Collected for the location token, which has to name exactly the purged clusters of
            // this reply.
            purgedIdx.push_back(idx);
            continue;
          }
          // A resident cluster: its blocks as held, plain.
          cl->set_purged(false);
          cl->set_ctype(FCT_LZF);
          const size_t valid = static_cast<size_t>(std::min<uint64_t>(kClusterSize, file->size - start));
          // ReadBytes takes an offset within the fid, so base is left out here, though start above
          // includes it.
          const std::string bytes = m->ReadBytes(*n, idx * kClusterSize, valid);
          // A cluster lists its full number of blocks even at the end of the file. With 10000
          // bytes left the lengths are 8192 and 1808, then 0 for the rest.
          for (size_t b = 0; b < kClusterSize / kBlockSize; ++b) {
            const size_t from = b * kBlockSize;
            const size_t len = from >= valid ? 0 : std::min(kBlockSize, valid - from);
            auto* br = cl->add_brep();
            br->set_crc(ByteChecksum(bytes.data() + from, len));
            br->set_compressed(false);
            br->set_clen(static_cast<uint32_t>(len));
          }
        }
        // The whole requested range is answered in one reply, so there is never more to fetch.
        r->set_hasmore(false);
        r->set_hasvcds(!purgedIdx.empty());
        // Resident clusters need no token, so one is given only when purged clusters were found.
        // It is stated to expire 3600 seconds from now.
        if (q.needvcdlocationtoken() && !purgedIdx.empty()) {
          r->set_vcdlocationtoken(LocationToken(n->fid, purgedIdx));
          r->set_vcdtokenexpirytime(Now().sec + 3600);
        }
        r->set_filesize(file->size);
        ToMsg(file->fid, r->mutable_primaryfid());
        // Applied to the completed reply, still under the model's lock.
        if (m->editScan) m->editScan(q, r);
        return Done(r, 0);
      });
}

}  // namespace qorv::fs::sim
