#pragma once
// The caller-owned record of one outbound call, one reply being sent, or one bulk-data read.
// From the moment it is handed to a binding until its completion callback has run, it belongs
// to the binding's RPC thread: the caller must not read or change it, its messages or buffers.
#include <sys/uio.h>

#include <cstdint>

#include "fs/common/compress/Compression.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"

namespace google::protobuf {
class MessageLite;
}

namespace qorv::fs {

class RpcBinding;
struct RpcCallContext;

class RpcWorkArea {
 public:
  enum State {
    Invalid = 0,
    WaitingToXmit = 1,    // on the timer wheel: waiting for a connection or in a transmit queue
    Xmitting = 2,         // owns one connection's transmit slot
    WaitingForReply = 3,  // frame written, reply awaited
    InDispatch = 4,       // reply in hand, completion being delivered
    InDataRead = 5,       // reading bulk data into the caller's iovecs
  };

  // A run of consecutive out-iovecs sent with one system call.
  struct IovecGroup {
    int startVec = 0;  // first entry in outIov
    int64_t groupLen = 0;  // bytes left in the run
    bool canSplice = false;
    bool justSplice = false;  // its bytes already sit in the pipe
    int numVec = 0;           // entries left in the run
  };

  static constexpr int TmpAreaLen = 512;   // inline frame head
  static constexpr int MaxOutIOV = 32;     // declared bound on a caller's data iovecs
  static constexpr int InlineIovs = 33;    // inline out-iovec and group arrays
  static constexpr int MaxGroupVecs = 1024;  // entries one writev or vmsplice takes

  RpcWorkArea() = default;
  RpcWorkArea(const RpcWorkArea&) = delete;
  RpcWorkArea& operator=(const RpcWorkArea&) = delete;
  ~RpcWorkArea() {
    FreeMsgArea();
    FreeIovs();
  }

  // Frees the heap frame head (mustFreeMsg_) and clears the flag.
  void FreeMsgArea();
  // Frees the four heap iovec and group arrays (mustFreeIovs_) and points them back at the
  // inline arrays.
  void FreeIovs();
  // Makes room for n out-iovecs and groups: the inline arrays up to InlineIovs, else heap
  // arrays owned by the area (mustFreeIovs_).
  void ReserveIovs(int n);
  // Laying out a frame's vectors: no vectors and one empty group, then each vector in turn.
  // Consecutive vectors of the same kind (spliced or written) share a group of at most
  // MaxGroupVecs entries. REQUIRES: ReserveIovs made room for every vector and group.
  void StartOutIovs();
  void AppendOutIov(const struct iovec& v, bool splice);
  // Keeps a copy of the laid-out vectors and groups, from which RestoreOutIovs puts the frame
  // back at its start (to send it again on another connection).
  void SaveOutIovs();
  void RestoreOutIovs();

  WADebugInfo dbgInfo;
  GlobalDispatchWA globalWA;      // posts of this area's callbacks
  uint64_t startTime = 0;         // ms when SendRequest accepted the call
  CompressionWA cWA;              // parsing the reply on a worker queue
  bool justSplice = false;
  uint32_t serverId_ = 0;         // RPC server index of the binding
  int inIovecStart = 0;           // first caller data iovec in outIov
  int64_t inIovDataLen = 0;       // bytes of caller data
  bool inIovecPresent = false;
  int err = 0;                    // status of a reply that arrived during transmission
  RpcWorkArea* next = nullptr;    // free-list link of a slab of work areas
  RpcWorkArea* runningNext_ = nullptr;  // timer wheel slot links
  RpcWorkArea* runningPrev_ = nullptr;
  RpcWorkArea* dispPrev_ = nullptr;     // in-dispatch list links
  RpcWorkArea* dispNext_ = nullptr;
  uint32_t callId = 0;
  uint32_t callEpoch = 0;
  RpcCallContext* context = nullptr;    // reply context (client) or call answered (server)
  RpcWorkArea* callerWA = nullptr;      // in-process calls: the caller's area
  RpcBinding* callBinding = nullptr;
  void* conn = nullptr;                 // RpcBinding::Connection carrying the frame
  uint64_t seqNo = 0;
  uint16_t programId = 0;
  uint16_t procedureId = 0;             // without bit 15 once the call has started
  uint32_t connId = 0;
  const google::protobuf::MessageLite* requestMsg = nullptr;
  google::protobuf::MessageLite* replyMsg = nullptr;
  const int8_t* serializedMsg = nullptr;  // pre-serialised reply (never used in this system)
  uint32_t serializedMsgLen = 0;
  CallbackFunc* relCB_ = nullptr;
  CallbackFunc* doneCB_ = nullptr;
  void* cbarg_ = nullptr;
  int iovlen = 0;                       // caller data that follows the message
  struct iovec* iov = nullptr;
  int iovIdx = 0;                       // bulk-data read progress
  int bytesReadInIov = 0;
  uint32_t moreToRead = 0;              // data bytes still in the socket
  union {
    CallbackFunc* envCB = nullptr;
    CallbackFunc* iovSetupCB;
  };
  union {
    void* envCBArg = nullptr;
    void* iovSetupCBArg;
  };
  uint32_t totalLen = 0;                // the frame's length word
  int64_t lenToXmit = 0;                // bytes of the frame still to write
  int outIovLen = 0;
  struct iovec* outIov = tmpOutIov;
  int saveOutIovLen = 0;
  struct iovec* saveOutIov = tmpSaveOutIov;  // copy for a resend from the start
  struct iovec tmpOutIov[InlineIovs] = {};
  struct iovec tmpSaveOutIov[InlineIovs] = {};
  IovecGroup tmpGroup[InlineIovs] = {};
  IovecGroup* group = tmpGroup;
  IovecGroup* saveGroup = saveTmpGroup;
  IovecGroup saveTmpGroup[InlineIovs] = {};
  int currentGroup = 0;
  int totalGroups = 0;
  int saveTotalGroups = 0;
  uint8_t* sendfileBaseAddr_ = nullptr;  // recorded only
  int sendfileFd_ = -1;                  // recorded only
  uint8_t* msg = tmpArea;                // frame head: tmpArea or heap (mustFreeMsg_)
  uint8_t tmpArea[TmpAreaLen];

  // Flags. All are written by the thread that owns the area at that moment.
  bool sendfileHdrSent_ = false;
  bool firsttimeXmit_ = false;     // the frame must still be formatted
  bool mustFreeMsg_ = false;
  bool isReply_ = false;
  bool wasRemembered_ = false;     // sits on the timer wheel
  bool doNotTimeout_ = false;
  bool responseReceived_ = false;  // reply arrived before the frame was fully written
  bool isAuthRequest_ = false;
  bool mustFreeIovs_ = false;
  bool encryptMsg_ = true;         // the frame is to be encrypted (secure bindings only)
  bool offload_ = false;           // the reply is parsed on a worker
  bool atCompression_ = false;     // that parse is running
  bool inDispatchList_ = false;
  // Some of the frame's data went to the socket from a zero-copy pipe: the kernel may read the
  // caller's pages until the peer has them, so a time-out closes the connection first.
  bool spliced_ = false;

  uint16_t srcCpuQid_ = 0;         // the caller's queue: completions run there
  uint8_t iid_ = 0;                // the caller's instance
  uint32_t hostIp = 0;             // admin program
  void* queryBindingsMsg = nullptr;
  RpcWorkArea* next_ = nullptr;    // transmit queue or connect-wait list link
  RpcWorkArea* callNext_ = nullptr;  // outstanding-call bucket link
  uint64_t timeoutEra_ = 0;        // timer tick at which the call expires
  uint64_t timeoutMillis_ = 0;
  State state_ = Invalid;
  uint32_t compressionQid_ = 0;
  bool encryptProtobuf_ = true;    // encrypt the message even when the peer would take it plain

  // Free list of bare areas of the reject path, per [instance][queue]; it only grows.
  static RpcWorkArea* avail_[GlobalDispatch::kMaxInstances][GlobalDispatch::CpuQ_Max];
};

}  // namespace qorv::fs
