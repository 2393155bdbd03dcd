// The data description of one READ or WRITE piece: the pooled 128 KiB buffers it owns, where
// its plain bytes lie (iovIn) and, for a read reply with block records, where each block's bytes
// (compressed or plain) were received (blkIov).
//
// For a read reply: iovIn[0 .. unCmprsIovStart) are the receive entries (the bulk data as it
// came); when no block is compressed unCmprsIovStart is 0 and those entries are the plain data.
// Otherwise iovIn[unCmprsIovStart .. iovInLen) hold one entry per block: a plain block in place
// in the receive buffer, a compressed block as its 8 KiB slot of a decompression buffer.
//
// REQUIRES: queue 3, except while the piece is lent to a worker (ReadData.cc).
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <cstring>

#include "fs/nfsd/ObjectPools.h"

namespace qorv::fs {

struct RWBuffers {
  static constexpr int MaxIov = 18;     // one receive entry and at most 17 blocks
  static constexpr int MaxBlocks = 17;  // 131072 bytes touch at most 17 blocks of the 8 KiB grid
  static constexpr int MaxBuffers = 3;

  uint8_t iovInLen = 0;
  uint8_t rwBufsAllocd = 0;                 // buffers held in buffers[]
  uint8_t* savedZerothBuffer = nullptr;     // WRITE only
  struct iovec iovIn[MaxIov];
  uint8_t unCmprsIovStart = 0;
  struct iovec blkIov[MaxIov];
  uint8_t blkIovLen = 0;
  ReadWriteBuffer* buffers[MaxBuffers];

  RWBuffers() { Clear(); }

  // Forgets everything without giving buffers back (they moved to another owner).
  void Clear() { std::memset(static_cast<void*>(this), 0, sizeof *this); }
  // Gives every held buffer back to the pool and clears the description.
  void Release() {
    for (int i = 0; i < rwBufsAllocd; ++i) ReadWriteBuffer::FreeObject(buffers[i]);
    Clear();
  }
  uint8_t* BufferPointer(int index) const { return buffers[index]->data; }
  // The plain entries of the piece, in file order.
  const struct iovec* PlainBegin() const { return iovIn + unCmprsIovStart; }
  int PlainCount() const { return iovInLen - unCmprsIovStart; }
};

}  // namespace qorv::fs
