#pragma once
// One inbound call on the server side: read from a socket by the RPC event thread, handed to
// its program, answered through the binding and then returned to its pool exactly once.
#include <mutex>

#include <cstdint>

#include "fs/proto/security.pb.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"
#include "fs/rpc/rpcheader.pb.h"

namespace qorv::fs {

class RpcProgram;
class RpcWorkArea;
class RpcBinding;
struct RpcBindingConnection;

struct RpcCallContext {
  // Read states of the inbound state machine; values are fixed (11 does not exist).
  enum States : uint32_t {
    Init = 0,
    ReadingTotalLen = 1,
    HaveTotalLen = 2,
    ReadingWholeMsg = 3,
    HaveWholeMsg = 4,
    ReadingHdrAndRequest = 5,
    HaveHdrAndRequest = 6,
    ReadingHdr = 7,
    HaveHdr = 8,
    ReadingRequest = 9,
    HaveRequest = 10,
    WaitingForDataRead = 12,
    InitiatedDataRead = 13,
    DataReadStarted = 14,
    ReadingData = 15,
    HaveData = 16,
    ReadingONCLen = 17,
    HaveONCLen = 18,
    ReadingONCHeader = 19,
    HaveONCHeader = 20,
    HaveONCPacket = 21,
    ConsumeStale = 22,
    ConsumedOneStaleSegment = 23,
    CallFailed = 24,
    AuthnFailed = 25,
    AuthnFailedConsumeMore = 26,
    AuthnFailedRejectCall = 27,
  };

  static constexpr int TmpAreaLen = 1536;   // inline message buffer
  static constexpr int QorvRpcMsgLen = 256; // inline decrypted-message buffer
  // The longest ONC record taken: the largest legal NFS v3 call (0x20000 data plus 499).
  static constexpr uint32_t MaxONCRecordLen = 0x20000 + 499;

  // Takes a context of (iid, serverId) from its pool, or makes one.
  static RpcCallContext* Alloc(int iid, int serverId);
  // Ends the context: frees its heap buffers and ticket and returns it to its pool. A second
  // Free is a fatal assertion.
  void Free();
  // Drops a heap or pooled message buffer and points msg back at tmpArea for the next frame.
  void ReallocMsgSpace();
  // Points msg at a pooled buffer of MaxONCRecordLen bytes (pooledMsg); it goes back to the
  // pool of (iid_, serverId_) with ReallocMsgSpace or Free, on any thread. False, with msg
  // unchanged, when the pool's bound is reached: the caller waits for a buffer to come back.
  bool TakeRecordBuffer();
  // Whether an ONC socket of (iid, serverId) may start a new record: false when the bound of
  // ONC calls in flight is reached (the server is then told when one ends).
  static bool OncRoom(int iid, int serverId);
  // Counts this context as an ONC call in flight, of the server and of its binding, until it
  // is freed. REQUIRES: conn set (RPC thread).
  void CountOncCall();
  // Bounds of the ONC intake of (iid, serverId), 0 for none (RpcServer::BoundOncIntake).
  static void SetOncBounds(int iid, int serverId, uint32_t calls, uint32_t recordBuffers);
  struct PoolCounts {
    int made = 0;            // contexts ever made (the pool never shrinks)
    int free = 0;            // of those, in the pool
    uint32_t oncCalls = 0;   // ONC calls in flight
    uint32_t buffersMade = 0;
    uint32_t buffersOut = 0;
  };
  static PoolCounts Counts(int iid, int serverId);
  // Puts the context in its fresh state for socket sock of server (iid, serverId).
  void Reset(int iid, int serverId, int sock);

  States state = Init;
  int32_t sock = -1;
  uint32_t bytesRecd = 0;
  uint32_t totalLen = 0;
  RpcProgram* program = nullptr;
  RpcHeader hdr;
  uint8_t hdrXor = 0;
  uint8_t msgXor = 0;
  uint16_t hdrLen = 0;
  uint16_t ticketLen = 0;
  uint32_t dataLen = 0;
  uint16_t procedureId = 0;
  uint32_t myConnId = 0;
  uint32_t connId = 0;
  uint32_t callId = 0;
  uint32_t msgLen = 0;
  uint32_t decryptedMsgLen = 0;
  uint64_t sequenceNo = 0;
  uint32_t bindingEpoch = 0;
  uint32_t peerEpoch = 0;
  uint64_t peerInfo_ = 0;   // (peer IPv4 << 32) | the binding's port
  // The address and port of the socket's peer, fixed when the connection was accepted (or
  // made): the caller of the call, whatever happens to the descriptor later.
  uint32_t peerIp_ = 0;
  uint16_t peerPort_ = 0;
  uint32_t natIp_ = 0;
  uint8_t* msg = tmpArea;
  uint8_t* decryptedMsg = nullptr;
  RpcBindingConnection* conn = nullptr;
  RpcWorkArea* localWA = nullptr;
  RpcCallContext* next = nullptr;  // context-table bucket or free list
  GlobalDispatchWA globalWA;
  uint8_t tmpArea[TmpAreaLen];
  uint8_t tmpArea2[QorvRpcMsgLen];
  uint8_t iid_ = 0;
  uint32_t serverId_ = 0;
  uint32_t flags = 0;
  uint32_t capabilities_ = 0;
  bool mustFreeMsg = false;
  bool mustFreeDecryptedMsg = false;
  bool pooledMsg = false;             // msg is a pooled whole-record buffer
  bool oncCall = false;               // counted as an ONC call in flight
  bool doNotTimeout = false;
  bool isFree = false;
  bool isAuthRequest = false;
  bool authnFailure = false;
  bool fromSecureConnection = false;  // the prefix's encrypted flag
  bool validCreds = false;
  bool allowImpersonation = false;
  bool knowsSessionKey = false;
  bool isSecure = false;              // the socket uses the secure prefix
  bool isTenantUser_ = false;
  bool impersonationScoped = false;
  Ticket* ticket = nullptr;           // decrypted ticket of the frame, owned
  CredentialsMsg creds;
  ServerKeyType keyType = ServerKey;

  // Pools per [instance][server index]: free list, its mutex and counts.
  static RpcCallContext* avail[GlobalDispatch::kMaxInstances][4];
  static std::mutex availMutex[GlobalDispatch::kMaxInstances][4];
  static int availCount_[GlobalDispatch::kMaxInstances][4];
  static int allocCount_[GlobalDispatch::kMaxInstances][4];
  // Whole-record buffers per [instance][server index], under the same mutex; they only grow,
  // up to their bound.
  static uint8_t* recordBuffers_[GlobalDispatch::kMaxInstances][4];

 private:
  // Under availMutex: the intake bounds of one server, what is taken of them, and whether a
  // socket waits for room.
  struct Intake {
    uint32_t callBound = 0;
    uint32_t bufferBound = 0;
    uint32_t calls = 0;
    uint32_t buffersMade = 0;
    uint32_t buffersOut = 0;
    bool waiting = false;
  };
  static Intake intake_[GlobalDispatch::kMaxInstances][4];
  // Tells the server that room came back, when a socket waits for it. Without the lock.
  static void RoomFreed(int iid, int serverId, bool someoneWaits);
  void GiveBackRecordBuffer();
};

}  // namespace qorv::fs
