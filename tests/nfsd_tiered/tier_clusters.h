// Purged clusters for the cluster-read tests: stored bytes made with the block compressors,
// the block records that describe them, and what the cluster reads as.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fs/common/compress/Compressor.h"
#include "fs/common/compress/XorCrc32.h"
#include "fs/nfsd/ops/TierClusterRead.h"

namespace qorv::fs::tier {

enum BlockKind { Plain, Packed, Absent };  // Packed: compressed with the cluster's type

// 8 KiB of text that compresses, different per block.
inline std::vector<uint8_t> BlockText(int b) {
  std::vector<uint8_t> v(kTierBlock);
  for (uint32_t i = 0; i < kTierBlock; ++i) {
    v[i] = static_cast<uint8_t>("tiered cluster block "[i % 21] + (i / 700) + 3 * b);
  }
  return v;
}

struct Cluster {
  ClusterRecord rec;
  std::vector<uint8_t> stored;  // the fragments' bytes, back to back
  std::vector<uint8_t> plain;   // what the cluster reads as (65536 bytes, zeros where absent)
};

// A cluster of the given blocks; type: the ctype to compress with (-1: absent, read as LZF).
// lastLen: for a trailing short plain block (zero-filled cluster), its stored length.
inline Cluster MakeCluster(const std::vector<BlockKind>& kinds, int type, uint32_t lastLen = 0) {
  Cluster c;
  c.rec.set_idx(12);
  c.rec.set_purged(true);
  if (type >= 0) c.rec.set_ctype(static_cast<FileCompressionType>(type));
  const uint32_t method = type >= 0 ? static_cast<uint32_t>(type) : 0;
  c.plain.assign(kClusterBytes, 0);
  CompressorScratchMem* scratch = CreateCompressScratchMem();
  for (size_t b = 0; b < kinds.size(); ++b) {
    auto* r = c.rec.add_brep();
    std::vector<uint8_t> text = BlockText(static_cast<int>(b));
    const bool last = b + 1 == kinds.size() || kinds[b + 1] == Absent;
    if (kinds[b] == Absent) {
      r->set_clen(0);
      continue;
    }
    uint32_t len = kTierBlock;
    if (kinds[b] == Plain && last && lastLen != 0) {
      len = lastLen;
      std::fill(text.begin() + len, text.end(), 0);
    }
    std::copy(text.begin(), text.end(), c.plain.begin() + b * kTierBlock);
    if (kinds[b] == Packed) {
      uint8_t out[kTierBlock];
      iovec ov{out, sizeof out};
      uint16_t clen = 0;
      EXPECT_EQ(
          Compressor::Compress(method, text.data(), kTierBlock, &ov, 1, &clen, nullptr, scratch),
          0);
      r->set_compressed(true);
      r->set_clen(clen);
      c.stored.insert(c.stored.end(), out, out + clen);
    } else {
      r->set_clen(len);
      c.stored.insert(c.stored.end(), text.begin(), text.begin() + len);
    }
    r->set_crc(XorCrc32::ComputeUnalign(c.stored.data() + c.stored.size() - r->clen(), 0,
                                        static_cast<int>(r->clen())));
  }
  return c;
}

}  // namespace qorv::fs::tier
