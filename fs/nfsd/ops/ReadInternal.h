// What the two halves of READ share: the flow of one READ and its pieces (ops/Read.cc) and the
// verification and decoding of a piece's data (ops/ReadData.cc).
//
// REQUIRES: queue 3, except the worker jobs of ReadData.cc, which touch only their piece.
#pragma once

#include <cstdint>

#include "fs/common/compress/Compression.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/xdr/nfs3_prot.h"

namespace qorv::fs::read {

// How a READ decides its end-of-file flag.
enum ReadEofMode : uint8_t {
  EofUnknown = 0,
  EofPrimaryFid = 2,  // from the primary-fid replies' islastfilelet and eof
  EofLastPiece = 3,   // from the last piece's reply
  EofGetattr = 4,     // a getattr after the data (the range ends on a chunk boundary)
  EofDecided = 5,
};

constexpr uint32_t kStatusTryAgainLater = 20022;

template <class H>
H* As(void* handle) {
  return static_cast<H*>(static_cast<BaseHandle*>(handle));
}

READ3res& ResultOf(const ReadCommonHandle* r);
// Sets the READ's reply status unless it already holds an error.
void FailRead(ReadCommonHandle* r, nfsstat3 status);

// ---- Read.cc ---------------------------------------------------------------------------
// (Re-)sends a piece's request (through the binding step when it has no binding); a code ends
// the piece with it.
void SendReadMsg(void* piece, int code);
// A finished piece hands its buffers to the READ; the last one leads to the reply.
void GatherAllData(ReadFileRequestHandle* rh);

// ---- ReadData.cc -----------------------------------------------------------------------
// A successful reply that announced count > 0 bytes: validates its block records, lays out
// the piece's buffers and reads the bulk data (deciphering it when encrypted); ends in
// GetReadDataCallBack or, for a damaged reply, GatherAllData with NFS3ERR_IO.
void ReceivePieceData(ReadFileRequestHandle* rh);
// The data of a piece is in (code 0), or must be read again (any other code); verifies the
// checksums, decompresses and gathers.
void GetReadDataCallBack(void* piece, int code);
// Gives back the piece's buffers and reply so that it can be read again.
void ResetReadState(ReadFileRequestHandle* rh);
// Reads and drops bulk data the piece's reply still has in the socket, then then(piece, 0);
// false (nothing done) when there is none.
bool DrainReplyData(ReadFileRequestHandle* rh, CallbackFunc* then);

// ---- TierRead.cc -----------------------------------------------------------------------
// Whether the call user's token-cache entry shows every cluster of the chunk piece purged, so
// the file server need not be asked first.
bool TierKnowsPurged(ReadFileRequestHandle* rh);
// Serves the piece (cCount > 0) from the tier: its bytes into its first data buffer and on to
// GetReadDataCallBack, an error into the READ's status, or the file-server read of its leading
// resident bytes (tierRounds counts those hand-backs).
void StartTierRead(ReadFileRequestHandle* rh);

}  // namespace qorv::fs::read
