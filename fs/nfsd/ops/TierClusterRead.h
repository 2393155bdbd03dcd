// One purged 64 KiB cluster of a tiered read: its stored bytes are fetched from the file
// servers that hold its one or two fragments, or from the tiering gateway; they are checked
// block by block against the scan's checksums and, when stored compressed or only partly
// wanted, decoded from a staging buffer into the caller's slice on a worker. Failures climb
// two ladders: a failed fragment is tried once more after a second, then (erasure-coded tiers)
// read through the gateway, then the whole cluster is read from the gateway; a checksum
// mismatch re-reads with the file servers checking, then from the gateway, then with the
// gateway checking, then ends with EIO.
//
// The fetches themselves (file-server procedure 122 with replica failover, gateway procedure
// 4, receipt and deciphering of their payloads) and the gateway's volume information come in
// through ClusterFetchOps; every step here runs on queue 3 except the decoding job.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>

#include "fs/common/compress/Compression.h"
#include "fs/nfsd/ObjectPools.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/kelvgateway.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"

namespace qorv::fs::tier {

using ClusterRecord = ScanFileClustersResponse_Cluster;

constexpr uint32_t kClusterBytes = 65536;
constexpr uint32_t kTierBlock = 8192;
constexpr uint32_t kMaxClusterBlocks = 8;
constexpr uint32_t kFragRetryMillis = 1000;

// The stored form of a cluster and what follows from it.
struct StoredForm {
  uint8_t nBlocks = 0;             // block records
  uint8_t lastValidIdx = 0;        // highest block whose clen is not 0, or 0
  uint32_t lenWithExtraZeros = 0;  // sum of clen (compressed) or 8192 over all records
  uint32_t firstFragLen = 0;
  uint32_t lastFragLen = 0;  // 0 without a last fragment
  bool hasLastFrag = false;
  uint32_t fragTotal = 0;        // bytes stored: the two fragments together
  bool needToFillZeros = false;  // stored only up to lastValidIdx, the rest reads as zeros
  bool isCompressed = false;
  // Blocks the checks and the decoder walk: lastValidIdx + 1 with zero fill, else all.
  uint8_t BlocksStored() const { return needToFillZeros ? lastValidIdx + 1 : nBlocks; }
};

// The stored form of a cluster record and its location entry; 0, or 5 (EIO) when the peers'
// description does not add up (no block records or more than 8, clen above 8192, a compressed
// block of clen 0 or 8192, no first fragment, a first fragment above 131072 bytes, fragments
// that do not hold exactly the stored bytes).
int ComputeStoredForm(const ClusterRecord& cl, const kelvgateway::VcdLocationInfo& loc,
                      StoredForm* f);

// Direct mode (the stored bytes straight into the caller's slice) for a read of len bytes at
// in-cluster offset off: offset 0, len equal to the stored bytes and nothing compressed. Else
// staged; *partialRead is set unless only compression forces staging.
bool IsDirectRead(const StoredForm& f, uint64_t off, uint32_t len, bool* partialRead);

// The first block whose checksum differs from its record (blocks of clen 0 are never checked),
// or -1 when all match; *expected and *computed describe the mismatch. stored holds the
// stored bytes (f.fragTotal of them).
int FirstBadBlock(const uint8_t* stored, const ClusterRecord& cl, const StoredForm& f,
                  uint32_t* expected, uint32_t* computed);

// The wanted range [off, off + len) of the cluster decoded from its stored bytes into out
// (len bytes): compressed blocks decompressed (clen bytes into 8192; the record's ctype, or
// LZF when absent), plain ones copied, zero-filled blocks written as zeros. 0, or 5 when a
// block does not decode or the range does not add up. scratch: the worker's.
int DecodeClusterRange(const uint8_t* stored, const ClusterRecord& cl, const StoredForm& f,
                       uint64_t off, uint32_t len, uint8_t* out, CompressorScratchMem* scratch);

// Describes the copyLen bytes that start skip bytes into the source slices as at most cap
// target slices; returns their number and sets *covered to the bytes they hold. 0 and 0 when
// cap is 0, skip reaches past the source or copyLen is not positive.
int CopyIovUpto(int copyLen, int* covered, struct iovec* target, int cap, const struct iovec* src,
                int srcCount, int skip);

// A stripelet read from an erasure-coded tier must hold its whole stripe: lblocks (8 KiB
// blocks written) at least stripeDepthMiB x 128. 0, or 5 (EIO) for a stripelet not written
// fully (traced under the call's trace id peer with the fragment's fid). Other tiers: 0.
int CheckStripelet(uint64_t peer, const FidMsg& fid, bool isEc, uint64_t stripeDepthMiB,
                   uint32_t lblocks);

// The access token of a fragment, or null when its index lies outside the reply's tokens.
const std::string* FragmentToken(const kelvgateway::GetVcdLocationsResponse& tokens,
                                 const kelvgateway::VcdLocationFragment& frag);

// Receipt of an encrypted payload of a fetch (GetDataAndDecrypt): the ciphered bytes land in
// up to two pooled 128 KiB buffers (the fetch pulls them with its binding's GetData into
// cipher[]), then a worker deciphers them into the fetch's slices.
struct CipheredPayload {
  static constexpr uint32_t MaxBuffers = 2;
  static constexpr uint32_t MaxBytes = MaxBuffers * kDataBufferBytes;  // 262144
  static constexpr uint32_t OverheadBytes = 32;                        // IV and tag

  const Key* key = nullptr;
  uint32_t encryptLen = 0;
  ReadWriteBuffer* bufs[MaxBuffers] = {};
  struct iovec cipher[MaxBuffers] = {};  // each buffer full but the last
  int nCipher = 0;
  const struct iovec* out = nullptr;  // the fetch's slices
  int outLen = 0;
  int result = 0;  // written by the worker only
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
  CompressionWA compWA;
};

// Takes ceil(encryptLen / 131072) data buffers as cipher slices. 0; 5 (EIO) for a payload
// above 262144 bytes or one that cannot hold the IV and tag; 12 when the pool has none now.
int AllocCipheredBufs(CipheredPayload* p, const Key* key, uint32_t encryptLen,
                      const struct iovec* out, int outLen);
// Deciphers the payload into the out slices on a worker, then gives the buffers back and
// calls cb(cbarg, code): 0 when exactly encryptLen - 32 bytes, the slices' total, came out;
// the cipher's code when the payload does not authenticate; 5 when the lengths disagree.
void DecryptCipheredPayload(CipheredPayload* p, CallbackFunc* cb, void* cbarg);
// Gives the cipher buffers back (for a payload abandoned before deciphering).
void FreeCipheredBufs(CipheredPayload* p);

struct ClusterReadWA;

// How a cluster read fetches. Each function calls done(wa, code) exactly once, later, on
// queue 3. readFragment sets wa->retryOnError when its request reached a file server and
// clears it when a definite status came back; it applies CheckStripelet on erasure-coded
// tiers.
struct ClusterFetchOps {
  // The volume's tier: sets wa->isEc and wa->stripeDepth (the tier-gateway binding cache's
  // GetGWInfo).
  void (*getGwInfo)(ClusterReadWA* wa, CallbackFunc* done);
  // One fragment from the file server that holds it (procedure 122), checksums verified by
  // the server when checkCrcOnServer.
  void (*readFragment)(ClusterReadWA* wa, const kelvgateway::VcdLocationFragment& frag,
                       const std::string& token, bool checkCrcOnServer, struct iovec* iov,
                       int iovLen, CallbackFunc* done);
  // One fragment through the gateway (procedure 4, fragment form).
  void (*readFragmentFromGw)(ClusterReadWA* wa, const kelvgateway::VcdLocationFragment& frag,
                             const std::string& token, struct iovec* iov, int iovLen,
                             CallbackFunc* done);
  // The whole stored cluster from the gateway (procedure 4, cluster form), checksums
  // verified by the gateway when checkCrcOnGw.
  void (*readWholeFromGw)(ClusterReadWA* wa, bool checkCrcOnGw, struct iovec* iov, int iovLen,
                          CallbackFunc* done);
  // cb(wa, 0) on queue 3 after ms milliseconds (0: as soon as the queue turns).
  void (*after)(ClusterReadWA* wa, uint32_t ms, CallbackFunc* cb);
};

// One cluster read. The caller owns it until cb runs.
struct ClusterReadWA {
  const ClusterFetchOps* ops = nullptr;
  const ClusterRecord* clstInfo = nullptr;
  const kelvgateway::VcdLocationInfo* frags = nullptr;
  const std::string* firstFragAccessToken = nullptr;
  const std::string* lastFragAccessToken = nullptr;
  uint64_t offset = 0;  // in-cluster start
  uint32_t len = 0;
  struct iovec outIov {};  // the caller's slice
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
  void* user = nullptr;  // the fetchers' own
  GlobalDispatchWA gWA;  // the waits of `after` (no fetch is in flight during one)
  uint64_t peer = 0;     // trace id of the NFS call (client address, transaction id)

  StoredForm form;
  bool direct = false;
  bool partialRead = false;
  ReadWriteBuffer* staging = nullptr;
  struct iovec iov[3] = {};  // the slices of the fetch in progress
  int iovLen = 0;

  uint8_t readErrRetryCnt = 0;
  bool retryOnError = false;
  bool checkCrcOnServer = false;
  bool checkCRConGW = false;
  bool isEc = false;
  uint64_t stripeDepth = 0;  // MiB
  bool readFromGW = false;
  bool readFragFromGW = false;
  int result = 0;  // the code the read ends with

  // The decoding job's record: the worker writes only these.
  struct DecodeJob {
    ClusterReadWA* owner = nullptr;
    int result = 0;
  } job;
  CompressionWA compWA;
};

// Reads [offset, offset + len) of the cluster into the caller's slice out (len bytes): exactly
// one cb(cbarg, code) with 0 or an error code (5 for data that cannot be read correctly),
// never before this returns. tokens: the location reply whose token list the fragments' token
// indexes point into.
void ReadClusterFromFrags(ClusterReadWA* wa, const ClusterFetchOps* ops, const ClusterRecord& cl,
                          const kelvgateway::VcdLocationInfo& frags,
                          const kelvgateway::GetVcdLocationsResponse& tokens, uint64_t offset,
                          uint32_t len, struct iovec out, CallbackFunc* cb, void* cbarg);

}  // namespace qorv::fs::tier
