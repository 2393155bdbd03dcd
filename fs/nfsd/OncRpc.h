// The ONC RPC front of the NFS server: one OncRpcContext per call in progress, the intake that
// takes a context (or drops the call), decodes the call header and credentials, checks program,
// version, procedure and the caller, dispatches to the procedure's entry, encodes the reply in
// one record and releases the context when its last user is done.
//
// Everything here runs on dispatch queue 3; the pools and counters take no locks.
#pragma once

#include <netinet/in.h>
#include <rpc/rpc.h>
#include <sys/uio.h>

#include <cstdint>

#include "fs/nfsd/HandlePool.h"
#include "fs/nfsd/NFSFileHandle.h"

namespace qorv::fs {

class RpcBinding;
struct RpcCallContext;
struct OncResponse;  // the response object of the operations; built with them
struct TempHandle;
struct RpcWorkArea;

// Sizes of the context's areas.
constexpr uint32_t kMaxAuthBytes = 400;           // largest credential or verifier body
constexpr uint32_t kCredAreaLen = 3 * kMaxAuthBytes;
constexpr uint32_t BLEN = 2048;                   // inline reply buffer
// Room a reply needs besides its result: record mark, transaction id, message type, reply
// status, verifier flavour, length and the largest body, accept status, mismatch range.
constexpr uint32_t kReplyHeaderMax = 4 + 4 + 4 + 4 + 4 + 4 + kMaxAuthBytes + 4 + 8;

// ONC accept status values (RFC 5531).
enum OncAcceptStat : int {
  OncSuccess = 0,
  OncProgUnavail = 1,
  OncProgMismatch = 2,
  OncProcUnavail = 3,
  OncGarbageArgs = 4,
};

// One ONC call in progress: a pool slot of oncHandles. Zero-filled when first allocated; the
// per-call fields are reset at intake.
struct OncRpcContext {
  XDR xdrs;                        // decodes the call
  struct rpc_msg reqMsg;           // the decoded call header
  alignas(8) uint8_t credArea[kCredAreaLen];  // credential body, verifier body, decoded AUTH_UNIX
  uint8_t* partialDataBuf;         // bytes that came with the call after its arguments
  uint32_t partialDataLen;         // a record read whole may carry more than 65535 of them
  uint8_t credsParsed;             // aup holds allocations to free
  struct authunix_parms* aup;      // null unless AUTH_UNIX credentials decoded
  struct sockaddr_in cAddr;        // UDP caller
  int udpFD;                       // UDP socket of the call; -1 for TCP
  struct rpc_msg replyMsg;         // the reply header being encoded
  uint8_t bufInline[BLEN];         // the reply when it fits
  uint8_t* buf;                    // bufInline, or a heap buffer freed with the context
  uint32_t buflen;                 // call length on intake; encoded reply length after
  uint8_t* extraBuf;               // heap reply buffer of a reply above BLEN
  struct iovec iov;                // the encoded reply, record mark included for TCP
  NFSFileHandle nfsHandle;         // the call's handle once an operation extracted it
  RpcBinding* oncBinding;          // null for UDP
  RpcCallContext* ctx;             // null for UDP
  xdrproc_t xdr_encode_result;     // result encoder of the procedure
  uint8_t* incomingData;           // the call as delivered (not copied)
  uint64_t peer_;                  // trace id: client IPv4 << 32 | transaction id
  void* drCacheEntry_;             // the duplicate-request cache entry (built with the cache)
  OncResponse* nfsResp;            // the call's response object, or null
  uint32_t ref;                    // references; 1 at intake
  uint16_t clientPort;             // the call's source port (reserved ports are below 1024)
  uint8_t replied_;                // a success reply was encoded: the response may be cached

  bool IsUdp() const { return udpFD != -1; }
  uint32_t ClientIp() const { return static_cast<uint32_t>(peer_ >> 32); }
};

using OncHandle = PoolSlot<OncRpcContext>;
extern HandlePool<OncRpcContext> oncHandles;

// Calls dropped because no context was free; never reset.
extern uint32_t nDroppedReqs_;

namespace OncRpc {

// The caller of a call: the UDP sender when client is given, else the peer of the TCP
// connection as it was accepted (kept with the call, so that a connection closed meanwhile
// lends nobody else's address). No caller known gives address 0 and port 0, which no check
// accepts as a local caller.
void ClientOf(const struct sockaddr_in* client, const RpcCallContext* ctx, uint32_t* ip,
              uint16_t* port);

// Notes the bytes of the call after its decoded arguments, at data + pos up to the call's
// length (none when pos reaches it).
void KeepPartialData(OncRpcContext* c, uint8_t* data, uint32_t pos);

// Stores binding and call context and points the decoder's credential and verifier buffers
// into the credential area.
void SetupWorkArea(OncRpcContext* c, RpcBinding* binding, RpcCallContext* ctx);

// Decodes AUTH_UNIX credentials into aup (credsParsed set); any other flavour, or a body that
// does not decode, leaves aup null and returns false.
bool ParseCredentials(OncRpcContext* c);

// Encodes the successful reply with result into the context's iov (record mark included for
// TCP); dataLen counts bytes sent after it in further iovecs. outBuf null: the context's own
// buffer, a heap one when the estimate is above BLEN. False when encoding failed: then nothing
// of it may be sent.
bool PrepareRPCMessage(OncRpcContext* c, void* result, uint32_t dataLen, uint8_t* outBuf,
                       uint32_t outLen, bool freeResult);

// Encodes and sends an accepted error reply (PROG_UNAVAIL, PROG_MISMATCH 3..3, PROC_UNAVAIL,
// GARBAGE_ARGS) and releases the context once it has gone.
void ReportRpcError(OncRpcContext* c, OncAcceptStat stat);

// Encodes and sends the denied reply AUTH_ERROR with the given auth_stat and releases the
// context once it has gone.
void ReportAuthError(OncRpcContext* c, enum auth_stat why);

// Sends the context's encoded reply (its iov) to the UDP caller (non-blocking), then
// completion(arg, 0) or completion(arg, -1).
void SendUDPResponse(OncRpcContext* c, CallbackFunc* completion, void* arg);

// Sends the context's encoded reply on its connection (wa carries the send) or to its UDP
// caller; completion(arg, result) once it has gone. The iov must stay untouched until then.
void SendONCResponse(OncRpcContext* c, RpcWorkArea* wa, CallbackFunc* completion, void* arg);

// Completion of a reply sent by this front: releases the context and the handle (and gives
// back a cached response the handle borrowed).
void FreeTempArea(void* handle, int err);

// Ends a call whose reply cannot be sent: its RPC resources and the context are released.
void GiveUp(OncRpcContext* c);

// Encodes the reply of a static result and sends it; the context and a TempHandle are freed
// once it has gone.
void ReplyOnc(TempHandle* h, void* result);

}  // namespace OncRpc

// Gives a call up without replying (UDP: nothing to do; TCP: the runtime releases the call).
void FreeRpcContext(RpcBinding* binding, RpcCallContext* ctx, const struct sockaddr_in* client,
                    int udpFD);

}  // namespace qorv::fs
