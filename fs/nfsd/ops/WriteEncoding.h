// The bytes one WRITE piece puts on the wire and the block descriptions that go with them in
// its file-server write request. A piece is cut into 64 KiB clusters and 8 KiB blocks on its
// offset inside the chunk; whole clusters past the chunk's first 64 KiB may be compressed block
// by block (a cluster whose compression fails goes plain, each block marked `compressfailed`);
// every block carries its XOR checksum; on a cluster with data security the whole payload is
// encrypted with a fresh random data key of the piece's own, sent in the request.
//
// The encoding is built once per piece and kept until the piece's reply: resends (failover,
// the older write procedure, try-again-later) send the same request, data key included.
//
// Ownership: the piece's plain bytes belong to the WRITE and are only read; the output and
// cipher buffers come from the data-buffer pool and go back with ReleaseWriteEncoding. The
// encoding job touches only its piece (the record and its request); queue 3 leaves both alone
// from StartWriteEncoding until the completion runs there.
//
// REQUIRES: StartWriteEncoding, the completion and ReleaseWriteEncoding on dispatch queue 3.
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "fs/common/compress/Compression.h"
#include "fs/proto/fileserver.pb.h"

namespace qorv::fs {

struct ReadWriteBuffer;

namespace ops {

constexpr int kMaxSendIov = 32;
constexpr uint32_t kWriteClusterBytes = 65536;
constexpr uint32_t kWriteBlockBytes = 8192;
constexpr int kMaxCipherBufs = 2;
constexpr int kMaxCompBufs = 2;

// Where one piece's plain bytes lie, as the WRITE cut them.
struct PieceSlice {
  uint64_t cOffset = 0;  // offset inside its chunk (in the file for the primary fid)
  uint32_t cCount = 0;   // plain bytes
  bool compressable = false;
  struct iovec iovIn = {};
};

// Slices the WRITE's data (data, back to back in piece order) among its pieces and sets their
// compress flags: while the file is compressed, each piece that ends past its chunk's first
// 64 KiB and holds at least 8 KiB may be compressed; the first one that fails either test
// stops compression for itself and every later piece of this WRITE.
void SetupChunkBuffers(const uint8_t* data, bool fileCompressed, PieceSlice* pieces, int n);

// Names of the compStatus values.
const char* CompressStatusName(uint8_t s);
enum CompressStatus : uint8_t {
  kUncompressed = 0,
  kCompressed = 1,
  kCompressFailed = 2,
  kCompressUseless = 3,
  kCompressMixed = 4,
};

// The encoding of one piece: inputs set by the WRITE, outputs by the job.
struct WriteEncoding {
  // Inputs.
  bool compressable = false;
  uint8_t compressorType = 0;  // the file's; 1, 2 and 3 are used as they are, any other as 1
  bool cipherData = false;     // cluster, data and the file's wire security all on
  struct iovec iovIn = {};     // the piece's plain bytes (the request's count of them)
  WriteFileRequest* req = nullptr;  // fid, count, offset set; block infos and key filled here

  // Outputs.
  uint8_t compStatus = kUncompressed;
  int result = 0;  // 0, or 5 when the payload could not be encrypted: nothing may be sent
  int sndIovLen = 0;
  struct iovec sndIov[kMaxSendIov] = {};
  int totalCompressedLen = 0;
  int numCompBufs = 0;
  int compBufsInUse = 0;
  ReadWriteBuffer* compBufs[kMaxCompBufs] = {};
  int numCipherVecs = 0;
  ReadWriteBuffer* cipherBufs[kMaxCipherBufs] = {};
  struct iovec cvec[kMaxSendIov + 1] = {};
  uint8_t cipherIVSpill[32] = {};
  int ncvecs = 0;

  // The completion, on queue 3.
  CallbackFunc* done = nullptr;
  void* doneArg = nullptr;
  CompressionWA compWA;
};

// Takes the output buffers and the piece's data key and runs the job: on a worker of pool when
// compression or encryption applies, else inline on queue 3. Returns 12 when no data buffer is
// left for the outputs (nothing started, done does not run), else 0, and done(doneArg, code)
// follows on queue 3 with 0, or 5 when the payload could not be encrypted: nothing of the
// piece may be sent and the WRITE answers NFS3ERR_IO. e->req->fid, count and offset are set.
int StartWriteEncoding(WriteEncoding* e, Compression* pool, CallbackFunc* done, void* doneArg);

// The vectors to send after the request: the cipher output when encrypted, else the blocks.
inline const struct iovec* SendVectors(const WriteEncoding& e, int* n) {
  *n = e.cipherData ? e.ncvecs : e.sndIovLen;
  return e.cipherData ? e.cvec : e.sndIov;
}

// Gives the output and cipher buffers back and wipes the data key. Once, after the piece's
// reply (or its end without one).
void ReleaseWriteEncoding(WriteEncoding* e);

// The job itself, as the pool runs it (arg: the WriteEncoding). Exposed for the benchmark.
void EncodeWritePiece(void* arg, CompressorScratchMem* scratch);

}  // namespace ops
}  // namespace qorv::fs
