#pragma once
// RpcBinding: the handle of one peer service (one program at one port on up to 16 IPv4
// addresses, one TCP connection slot per address), its connections, and the per-server peer
// registry RpcBindingInstance.
//
// Ownership: GetBindingTo may run on any thread of the instance under the registry's
// wkBindingMtx. Everything else about a binding and its connections (state, lists, sockets,
// counters, keys) belongs to the RPC thread of the binding's server and changes only there.
// The few fields that other threads read are atomics, noted at each.
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "fs/common/util/clock_seam.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"
#include "fs/rpc/rpc_work_area.h"

namespace google::protobuf {
class MessageLite;
}

namespace qorv::fs {

class RpcBinding;
class RpcBindingInstance;
class RpcServer;
struct RpcCallContext;
class RpcHeader;
class QueryBindingsResponse;

// One connection slot of a binding (RpcBinding::Connection).
struct RpcBindingConnection {
  // The peer address of the slot (host order); 0 for an accepted socket until first asked for.
  // GetBindingTo reads it on other threads.
  std::atomic<uint32_t> ip_{0};
  uint8_t connectState_ = 0;  // RpcBinding::ConnectState
  bool readDataMode_ = false;        // the socket is reserved for a bulk-data read
  bool writeNotifyEnabled_ = false;
  bool readNotifyDisabled_ = false;
  bool wellKnownConnection_ = false; // linked in the well-known-address table
  bool sentRequest_ = false;         // the connection has completed a frame
  bool knowPeerId_ = false;          // peerConnId_ is fixed
  // The peer closed its end while a bulk-data read still had to take what it sent: the
  // connection closes (104) once that data has been read.
  bool peerHungUp_ = false;
  uint16_t seenRequests_ = 0;
  uint16_t seenReplies_ = 0;
  bool handshake_ = false;           // more than 16 requests or replies seen
  uint32_t myConnId_ = 0;
  uint32_t peerConnId_ = 0;
  uint64_t sequence_ = 0;            // last sequence number sent
  uint64_t lastSeenSequence_ = 0;    // highest encrypted request sequence accepted
  int sock_ = -1;
  // The socket's own peer: as accepted for an inbound socket, the address connected to for an
  // outgoing one. Never taken from what a peer claims in its frames.
  uint32_t peerIp_ = 0;
  uint16_t peerPort_ = 0;
  int pipeFd_[2] = {0, 0};           // zero-copy pipe, 0 when none
  RpcWorkArea* xmitQ_ = nullptr;     // the frame being transmitted
  RpcWorkArea* getdataWA_ = nullptr; // the pending bulk-data read
  RpcCallContext* callContext_ = nullptr;
  RpcBinding* binding_ = nullptr;
  RpcBindingConnection* hnext_ = nullptr;   // socket-table chain
  RpcBindingConnection* wkNext_ = nullptr;  // well-known-table chain
  bool doVmSplice_ = false;
  bool flushPending_ = false;        // on the server's list of deferred writes
  RpcBindingConnection* flushNext_ = nullptr;
  uint32_t peerCapabilities_ = 0;

  // ip_ << 32 | the binding's port; fills ip_ from the socket first when it is 0.
  uint64_t GetPeer();
  void resetCounters() {
    seenRequests_ = 0;
    seenReplies_ = 0;
    handshake_ = false;
  }
  void updateCounters(uint32_t capabilities, bool isRequest);

  // Connection life cycle (RPC thread).
  void NotifyConnected(int err);
  void CloseConnection(int err, bool lockTaken);
  void ClearReadDataMode();
  void MarkAuthenticated();

  // Transmission (RPC thread).
  int64_t InitiateCall(RpcWorkArea* wa);
  int SendOne(RpcWorkArea* wa);
  // Writes xmitQ_ (formatted, no zero-copy part left) together with the replies queued behind
  // it on the binding, in one writev: 0 when all of them went out, 1 when the socket is full
  // (the rest waits for it), -errno when the connection was closed.
  int SendGathered();
  // The frame wa has been written whole: its slot is free and it waits for its reply, or, a
  // reply, it is complete.
  void FinishXmit(RpcWorkArea* wa);
  int SendOneRequest(RpcWorkArea* wa);
  void NotifyReadyToWrite(int status);
  int CreatePipes();
  void ClosePipes();
  // Writes the current group of wa through the zero-copy pipe; more: later groups follow.
  int64_t ConnWriteViaSplice(RpcWorkArea* wa, bool more, bool* continueSending);

  // Resets the per-connection frame state after a close (keeps wellKnownConnection_).
  void ResetAfterClose();
  // Gives the slot the accepted socket sock, with the peer address it was accepted from.
  void TakeAcceptedSocket(int sock);

  // Appends this slot's record to an admin listing (RPC thread).
  void Write2Protobuf(QueryBindingsResponse* response);
};

// The record that carries a connect completion to the binding's queue.
struct ConnectionWA {
  uint32_t epoch = 0;   // the binding's epoch when the connection became usable
  RpcBindingConnection* conn = nullptr;
  GlobalDispatchWA globalWA;
  ConnectionWA* next = nullptr;
};
static_assert(sizeof(ConnectionWA) == 128);

// Scratch buffer of the frame writer.
struct ScratchSpace {
  ScratchSpace* next = nullptr;
  uint8_t* buf = nullptr;
  int sz = 0;
};
static_assert(sizeof(ScratchSpace) == 24);

// Retired session keys of a binding, released RecycleTimeout100Millis ticks after retirement.
struct SessionKeyHolder {
  Key* k1 = nullptr;  // current, unused and previous keys at retirement
  Key* k2 = nullptr;
  Key* k3 = nullptr;
  uint64_t curTime = 0;  // rpcStartEra_ tick of retirement
  SessionKeyHolder* next = nullptr;
};
static_assert(sizeof(SessionKeyHolder) == 40);

// One authentication call of a connection.
struct AuthenticationWA {
  RpcBinding* binding = nullptr;
  RpcBindingConnection* conn = nullptr;
  uint64_t epoch = 0;   // the binding's epoch when the call started
  uint32_t connId = 0;  // the connection's myConnId_ when the call started
  AuthenticationReq request;
  AuthenticationResp response;
  RpcWorkArea rpcWA;
  AuthenticationWA* next = nullptr;
};

// The outcome of an authentication reply: 0; 22 without status, challenge answer or session
// key, or with a key that is not 32 bytes; the peer's non-zero status; 13 for a wrong answer
// to the challenge.
int GetAuthenticationMessageError(AuthenticationWA* wa);
// The answer a peer gives to an authentication challenge.
constexpr uint64_t ChallengeAnswer(uint64_t challenge) { return challenge + 1; }

struct UpdateAllBindingWA;

// One ticket refresh on one binding.
struct RefreshTicketWA {
  uint32_t retryCount = 0;
  RpcBinding* binding = nullptr;
  RpcBindingConnection* conn = nullptr;
  RefreshTicketReq request;
  RefreshTicketResp response;
  UpdateAllBindingWA* parent = nullptr;
  RpcWorkArea rpcWA;
  RefreshTicketWA* next = nullptr;
};

// The caller's record of one refresh of the bindings of every RPC server of instance iid,
// posted to the RPC queue of server serverId, where cb runs once at the end. The RPC threads
// of the servers each walk their own bindings, so the two counts are atomic.
struct UpdateAllBindingWA {
  CallbackFunc* cb = nullptr;  // completion, called once with the record and err
  void* client = nullptr;
  std::atomic<uint32_t> counter{0};  // refreshes and walks still running
  std::atomic<int> err{0};           // error of the last refresh that failed for good
  int iid = 0;
  int serverId = 0;
  GlobalDispatchWA globalWA;
};

// The call time-out as RpcBinding::timeoutSeconds_ reads: an int of seconds, taken from the
// clock seam at each use (300 unless a test set another value).
struct RpcCallTimeout {
  operator int() const { return CallTimeoutSeconds(); }
};

// The work record of a registry's 100 ms call tick.
struct CallTimerWA {
  GlobalDispatchWA wa;
  RpcBindingInstance* rbi = nullptr;
};

class RpcBinding {
 public:
  using Connection = RpcBindingConnection;

  enum ConnectState : uint8_t {
    Disconnect = 0,
    Connecting = 1,
    Connected = 2,
    Failed = 3,
    Unusable = 4,
    BlackList = 5,
    Authenticating = 6,
    Local = 7,
    Program = 8,
  };

  static constexpr int MaxIps = 16;
  static constexpr int BindingTabSize = 513;
  static constexpr int CallsTabSize = 513;
  static constexpr int MaxTimeout = 300;
  static constexpr int SessionKeyRenewalTimeSecs = 3300;
  static constexpr uint32_t MaxTicketLen = 0xFFFFFF;
  static constexpr uint32_t MaxMsgLen = 65535;
  static constexpr uint32_t MaxMsgLenExtended = 0xFFFFFF;
  static constexpr uint32_t MaxMsgPayloadLen = 0x7FFFFFFF;
  static constexpr uint32_t RpcHdrLen = 65535;
  static constexpr uint32_t MaxTotalLen = 0x82010007;
  static constexpr uint32_t MaxONCMsgLen = 0x20000;
  static constexpr int MaxInstances = GlobalDispatch::kMaxInstances;
  static constexpr int MaxServers = 4;

  RpcBinding();
  RpcBinding(const RpcBinding&) = delete;
  RpcBinding& operator=(const RpcBinding&) = delete;
  ~RpcBinding();

  // Puts a pooled record back in the new-binding state (all zero, every slot without socket).
  void ResetToNew();

  // --- Finding and creating bindings -----------------------------------------------------

  // The binding to (ips, port) of the caller's instance and server serverId; never null.
  // Found through any of the given addresses, grown by the ones it lacks, or created in state
  // Disconnect (no connection is opened until the first call). Any thread.
  static RpcBinding* GetBindingTo(int count, const uint32_t* ips, uint16_t port,
                                  uint16_t listenPort, uint32_t natIp, bool isAnon,
                                  const char* clusterName, ServerKeyType keyType,
                                  bool copyClusterName, bool isSecure, int serverId,
                                  uint32_t flags, uint64_t peerId);
  // Attaches an accepted socket whose first header advertised the peer's addresses. The
  // socket joins an existing binding only when its real peer address is one of that binding's
  // addresses (or its NAT address). Returns the slot that now holds the socket, or null when
  // the socket must be refused. RPC thread.
  static Connection* FindExistingOrCreateAnon(const RpcHeader& hdr, int sock,
                                              uint16_t listenPort, ServerKeyType keyType,
                                              int serverId);
  // A new anonymous binding whose one slot holds an accepted socket; returns that slot.
  static Connection* CreateAnon(int sock, uint32_t ip, uint16_t listenPort, int serverId,
                                bool isONC);
  static Connection* LookupConnection(int iid, int serverId, int sock);
  static void AddConnectionToSocketTab(Connection* conn);
  static void RemoveConnectionFromSocketTab(Connection* conn);

  // Logs a conflicting report about an existing binding (another cluster name).
  void VerifyBinding(const uint32_t* ips, int count, const char* clusterName, uint64_t peerId,
                     uint32_t flags);

  // --- Peer identity ---------------------------------------------------------------------

  uint32_t LowestPeerIp();
  // Whether this end announces, in the capability exchange, that it takes messages sent plain
  // under an encrypted header (header flag 0x40). Never on a secure binding or cluster, where
  // messages may carry keys; the frame reader refuses a plain message this end did not offer
  // to take.
  bool OffersPlainMessages() const;
  // lowestIp_ << 32 | port_, caching lowestIp_.
  uint64_t GetPeer();
  // The socket's own peer (getpeername); unchanged outputs when it cannot be read. Inbound
  // sockets use the peer they were accepted from instead (RpcServer::PeerOf).
  static void GetPeer(int sock, uint32_t* ip, uint16_t* port);

  // --- Shrinking and retiring ------------------------------------------------------------

  // Takes one slot out of the binding, keeping the order of the others.
  void RemoveIP(Connection* conn);
  void SetUnusable(bool lockTaken);
  void DeInit();

  // --- Connections (RPC thread) ----------------------------------------------------------

  void ConnectToPeer(RpcWorkArea* wa, int err);
  void SetConnected(Connection* conn);
  void ProcessConnected(Connection* conn);
  static CallbackFunc ProcessConnectedCB;
  void CloseBinding(int err, bool lockTaken);
  void CloseAllConnections(int err);
  static void RemoveConnFromBinding(uint32_t host, CallbackFunc* cb, void* cbarg,
                                    RpcWorkArea* wa, int serverId);
  // Runs walk(wa) on the RPC thread of server serverId with wa carrying host and the
  // completion cb(cbarg, status); the walk ends wa through CallAllCBs.
  static void PostAdminWalk(uint32_t host, CallbackFunc* walk, CallbackFunc* cb, void* cbarg,
                            RpcWorkArea* wa, int serverId);
  // Lists the connections of server serverId into msg on its RPC thread (all of them, or
  // the bindings that use address host), then completes wa with 0.
  static void QueryBindings(QueryBindingsResponse* msg, uint32_t host, CallbackFunc* cb,
                            void* cbarg, RpcWorkArea* wa, int serverId);
  // Appends one record per used slot, in slot order (RPC thread).
  void Write2Protobuf(QueryBindingsResponse* response);
  static void StopIncomingRpcs(RpcCallContext* ctx) {}

  // --- Frames ----------------------------------------------------------------------------

  // Lays a whole frame out in wa; returns the bytes to transmit or a negative error (-3 the
  // header cannot be serialised or is not legal on the wire, -7 the message or frame is too
  // big or cannot be serialised, -62 the obtained ticket expired, -errno of the cipher).
  int64_t FormatMsg(RpcWorkArea* wa, bool isRequest, bool doNotTimeout, bool isAuthRequest,
                bool firstRequest, const Key* key, uint16_t programId, uint16_t procedureId,
                uint32_t callId, uint32_t epoch, uint64_t sequenceId, uint32_t connId,
                const google::protobuf::MessageLite* msg, const int8_t* serializedMsg,
                uint32_t serializedMsgLen, int iovlen, const struct iovec* inIov,
                bool* closeConnections, bool doVmSplice);
  static ScratchSpace* AllocScratchSpace(int size, int serverId);
  static void ReleaseScratchSpace(ScratchSpace* s, int serverId);

  // --- Outbound calls --------------------------------------------------------------------

  // Fills wa for a call as SendRequest does, without handing it over.
  void FillRequest(uint16_t programId, uint16_t procedureId,
                   const google::protobuf::MessageLite* request, int sendfileFd,
                   uint8_t* sendfileBase, int iovlen, struct iovec* iov, uint32_t timeoutSeconds,
                   google::protobuf::MessageLite* reply, CallbackFunc* releaseCB,
                   CallbackFunc* doneCB, void* arg, RpcWorkArea* wa, bool encryptProtobuf);
  void SendRequest(uint16_t programId, uint16_t procedureId,
                   const google::protobuf::MessageLite* request, int sendfileFd,
                   uint8_t* sendfileBase, int iovlen, struct iovec* iov,
                   uint32_t timeoutSeconds, google::protobuf::MessageLite* reply,
                   CallbackFunc* releaseCB, CallbackFunc* doneCB, void* arg, RpcWorkArea* wa,
                   bool encryptProtobuf);
  static CallbackFunc NewCallCB;
  void NewCall(RpcWorkArea* wa);
  // Work a caller hands to the binding: done at once on the caller's queue (RecordCaller keeps
  // that queue and instance for the completion), or posted to the binding's RPC thread, which
  // keeps the caller's queue itself.
  static void RecordCaller(RpcWorkArea* wa);
  void PostToRpcThread(RpcWorkArea* wa, CallbackFunc* cb, int status);
  void StartCall(RpcWorkArea* wa);
  void XmitOnAnyConnection(RpcWorkArea* wa, bool atHead);

  // --- Outstanding calls and completion --------------------------------------------------

  void SaveCallWA(RpcWorkArea* wa);
  RpcWorkArea* RetrieveCallWA(uint32_t callId, uint32_t epoch);
  RpcWorkArea* RetrieveAllCallWA();
  RpcWorkArea* RetrieveAllPendingCallWA(Connection* conn);
  // Takes one call out of the outstanding-call table, wherever it sits; true when found.
  bool RemoveCallWA(RpcWorkArea* wa);
  // The single completion entry point of every work area.
  static void CallAllCBs(RpcWorkArea* wa, int status);
  static void DoCallAllCBs(RpcWorkArea* wa, int status);
  static void TimeoutCall(RpcWorkArea* wa) { CallAllCBs(wa, 110); }
  static void StartCallTimer(int serverId);
  // With driven set before the RPC threads start, no 100 ms timer is armed and the tick runs
  // only through RpcBindingInstance::Tick (tests).
  static void SetCallTimerDriven(bool driven);
  // Parsing a reply on a worker queue and bringing the area back to the RPC thread.
  static void OffloadDeserialize(RpcWorkArea* wa);
  static CallbackFunc DoDeserialize;
  static CallbackFunc DeserializeCB;

  // --- Server-side replies ---------------------------------------------------------------

  void SendReply(RpcCallContext* ctx, const google::protobuf::MessageLite* reply,
                 int sendfileFd, uint8_t* sendfileBase, int iovlen, struct iovec* iov,
                 bool encryptProtobuf, CallbackFunc* replySent, void* arg, RpcWorkArea* wa);
  void RejectCall(RpcCallContext* ctx, int reason, bool encrypt);
  void RejectCall(RpcCallContext* ctx) { RejectCall(ctx, 2, true); }
  static CallbackFunc NewReplyCB;
  void NewReply(RpcWorkArea* wa);
  static CallbackFunc RejectedCall;
  // The common body of SendReply and RejectCall, on the caller's queue.
  void SendReplyInternal(RpcCallContext* ctx, const google::protobuf::MessageLite* reply,
                         const int8_t* serializedMsg, uint32_t serializedMsgLen, int sendfileFd,
                         uint8_t* sendfileBase, int iovlen, struct iovec* iov,
                         bool encryptProtobuf, CallbackFunc* replySent, void* arg,
                         RpcWorkArea* wa);
  // The fields every reply's work area starts with, cluster or ONC, before it goes to the RPC
  // thread.
  void FillReplyWA(RpcWorkArea* wa, RpcCallContext* ctx, int sendfileFd, uint8_t* sendfileBase,
                   int iovlen, struct iovec* iov, CallbackFunc* replySent, void* arg);
  // A call's context is no longer needed: its unread data is drained first.
  void ConsumeStaleOrFreeContext(RpcCallContext* ctx);
  // Sends the caller's iovecs (record mark and whole ONC reply) as they are; the iovec array
  // and its buffers must stay untouched until replySent runs. Any queue.
  void SendONCReply(RpcCallContext* ctx, int sendfileFd, uint8_t* sendfileBase, int iovlen,
                    struct iovec* iov, CallbackFunc* replySent, void* arg, RpcWorkArea* wa);
  static CallbackFunc OncReplyCB;
  void OncReply(RpcWorkArea* wa, int status);
  // Reads the data that follows the call's (or reply's) message into the iovecs; the entry in
  // which the data ends is shortened and later ones are not used. Data beyond what the iovecs
  // hold is read and dropped. dataRecd(arg, status) afterwards. Any queue.
  void GetData(RpcCallContext* ctx, int iovlen, struct iovec* iov, CallbackFunc* dataRecd,
               void* arg, RpcWorkArea* wa);
  static CallbackFunc GetDataCB;
  void GetDataStart(RpcWorkArea* wa);
  // Ends a call without answering it: its unread data is drained, its context returned.
  void ReleaseResources(RpcCallContext* ctx, CallbackFunc* cb, void* arg, RpcWorkArea* wa);
  static CallbackFunc ReleaseResourcesCB;
  void ReleaseResourcesInternal(RpcWorkArea* wa);

  // --- Keys and tickets ------------------------------------------------------------------

  void InitTicketAndKey(bool overwrite);
  // Sends the authentication request of a secure binding on conn (RPC thread).
  int StartAuthentication(Connection* conn);
  static CallbackFunc ConnectionAuthenticated;
  void ChangeSessionKey();
  void MarkAuthenticated();
  // Sends the current ticket on every secure, not disconnected binding of every started RPC
  // server of the record's instance; the record's cb runs once when all have finished. Must
  // run on the RPC thread of the record's server.
  static CallbackFunc RefreshTicketOnAllBinding;
  // Sends this binding's current encrypted ticket to its peer, on behalf of parent, retrying
  // a failed call five times. RPC thread.
  void RefreshTicket(UpdateAllBindingWA* parent);
  static CallbackFunc RefreshTicketCB;

  // --- Registry --------------------------------------------------------------------------

  static RpcBindingInstance* GetInstance(int iid, int serverId) { return rbi_[iid][serverId]; }
  // Creates the registry of (iid, serverId) on first use.
  static RpcBindingInstance* EnsureInstance(int iid, int serverId);
  RpcServer* Server() const;
  int RpcQid() const { return GlobalDispatch::GetRPCQid(serverId_); }
  ConnectState State() const { return connectState_.load(std::memory_order_acquire); }
  void SetState(ConnectState s) { connectState_.store(s, std::memory_order_release); }
  bool IsAnon() const { return anon_.load(std::memory_order_relaxed) != 0; }
  int NumIps() const { return numIps_.load(std::memory_order_acquire); }
  Connection& Slot(int i) { return peer_[slotIdx_[i].load(std::memory_order_relaxed)]; }
  // Fills the next slot with address ip (counters reset, no socket) and counts it.
  // REQUIRES: wkBindingMtx, NumIps() < MaxIps.
  Connection* AppendSlot(uint32_t ip, bool wellKnown);
  // Gives slot c the accepted socket sock: a fresh connection id, the socket table, and state
  // Authenticating (secure binding not yet connected) or Connected.
  void AttachSocket(Connection* c, int sock);
  uint32_t Flags() const { return flags_.load(std::memory_order_relaxed); }

  // --- Fields ----------------------------------------------------------------------------

  std::atomic<uint32_t> lowestIp_{0};  // LowestPeerIp cache; 0 = not computed
  uint32_t epoch_ = 0;
  uint32_t nextConnId_ = 0;
  uint16_t port_ = 0;
  uint16_t listenPort_ = 0;
  // Connections in state Connected; read by GetPeer on other threads.
  std::atomic<uint8_t> ipsConnected_{0};
  // Read by SendRequest on the caller's queue, written on the RPC thread.
  std::atomic<ConnectState> connectState_{Disconnect};
  bool isONC_ = false;
  bool newIpsDropped_ = false;
  // ONC calls of this binding handed to a program and not yet ended (RpcCallContext).
  std::atomic<uint32_t> oncCallsInFlight_{0};
  bool peerLocal_ = false;
  uint8_t nextXmitPeer_ = 0;
  bool copyClusterName_ = false;
  uint8_t cpuQ_ = 0;
  uint8_t iid_ = 0;
  uint16_t extListenPort_ = 0;
  std::atomic<uint32_t> flags_{0};     // changed under wkBindingMtx, read by the frame writer
  int serverId_ = 0;
  // Slots are filled completely before numIps_ counts them (release store under
  // wkBindingMtx); the RPC thread reads it without the lock.
  std::atomic<uint8_t> numIps_{0};
  std::atomic<uint8_t> anon_{0};
  uint8_t doNotTimeout_ = 0;
  uint8_t failAllOnTimeout_ = 0;
  bool allowImpersonation_ = false;
  bool impersonationScoped_ = false;
  bool sessionKeyServer_ = false;
  uint8_t isTenantUser_ = 0;
  uint8_t secure_ = 0;
  uint8_t ticketRefresh_ = 0;
  uint32_t natIp_ = 0;
  uint32_t nextCallId_ = 0;
  uint64_t peerId_ = 0;
  // Connection records stay where they are for the life of the binding: tables, work areas
  // and contexts point at them. The slot order is slotIdx_: slot i is peer_[slotIdx_[i]] for
  // i < numIps_; RemoveIP compacts the index, not the records. Always go through Slot(i).
  Connection peer_[MaxIps];
  std::atomic<uint8_t> slotIdx_[MaxIps];
  uint16_t usedSlots_ = 0;             // bit per peer_ record in use
  RpcWorkArea* chead_ = nullptr;       // connect-wait list
  RpcWorkArea* ctail_ = nullptr;
  RpcBinding* nextFree_ = nullptr;     // free or unusable list
  RpcWorkArea* xmitHead_ = nullptr;    // transmit queue
  RpcWorkArea* xmitTail_ = nullptr;
  ServerKeyType keyType_ = ServerKey;
  // Owned copy. Set at most once while the record lives, under wkBindingMtx.
  char* clusterName_ = nullptr;
  // Whether clusterName_ is set; lets GetBindingTo decide on other threads without reading
  // the name itself.
  std::atomic<bool> hasClusterName_{false};
  TicketAndKey* ticketAndKeyToUse_ = nullptr;
  Ticket* ticketObtained_ = nullptr;
  Key* sessionKey_ = nullptr;
  Key* unusedSessionKey_ = nullptr;
  Key* prevSessionKey_ = nullptr;
  Key* nextSessionKey_ = nullptr;
  uint64_t renewalEra_ = 0;
  uint32_t keyNum_ = 0;
  bool handshake_ = false;             // capability exchange complete
  uint32_t peerCapabilities_ = 0;

  // Registries [instance][server index].
  static RpcBindingInstance* rbi_[MaxInstances][MaxServers];
  // The time-out every caller passes; basis of the keep-alive. Tests change it through
  // SetCallTimeoutSeconds (fs/common/util/clock_seam.h).
  static constexpr RpcCallTimeout timeoutSeconds_{};
  static int numInstances_;
};

// The peer registry of one RPC server.
class RpcBindingInstance {
 public:
  static constexpr int WheelSlots = 3000;

  void Init(int iid, int serverId);

  // The binding owning a well-known slot that matches, or null. REQUIRES: wkBindingMtx.
  RpcBinding* LookupWKBinding(uint32_t ip, uint16_t port, uint32_t natIp, uint16_t listenPort,
                              uint32_t flags, uint64_t peerId, bool isAnon);
  // Chains a filled slot into its well-known bucket. REQUIRES: wkBindingMtx.
  void AddToWKConnections(RpcBindingConnection* conn);
  // 0 when found and unlinked, 2 otherwise (scan of all buckets).
  int RemoveFromWKConnections(RpcBindingConnection* conn);
  int RemoveFromAllConnections(RpcBindingConnection* conn);
  // Admin listing walks (RPC thread). REQUIRES: wkBindingMtx.
  void ListWKConnections(QueryBindingsResponse* response, uint32_t host);
  void ListAllAnonConnections(QueryBindingsResponse* response, uint32_t host);

  RpcBinding* AllocRpcBinding();
  void Recycle(RpcBinding* head, RpcBinding* tail, int count);
  // Moves bindings unusable for more than 900 s, and anonymous ONC bindings that no call
  // refers to any more, to the free list. RPC thread.
  void RecycleUnusables(uint64_t nowSeconds);
  void AddUnusable(RpcBinding* b);
  uint32_t NewEpoch();

  // Timer wheel, outstanding calls and key retirement (RPC thread).
  void RememberWA(RpcWorkArea* wa, bool doNotTimeout);
  void ForgetWA(RpcWorkArea* wa);
  void AddToDispatchList(RpcWorkArea* wa);
  void RemoveFromDispatchList(RpcWorkArea* wa);
  void KickTimer();
  // One 100 ms tick: expires the calls of the slot it reaches and retires old session keys.
  void Tick();
  // The armed tick: Tick, then arm the next one.
  void RunCallTimer();
  static CallbackFunc RunCallTimerCB;
  RpcWorkArea* RetrieveCallWA(RpcBinding* b, uint32_t callId, uint32_t epoch);
  void AddSeesionKey(SessionKeyHolder* skh);
  void RecycleSessionKeys();

  static uint32_t WKBucket(uint32_t ip, uint16_t port) {
    return (ip + port) % RpcBinding::BindingTabSize;
  }
  static uint32_t SockBucket(int sock) {
    return static_cast<uint32_t>(sock) % RpcBinding::BindingTabSize;
  }

  RpcBindingConnection* wellKnownConnections_[RpcBinding::BindingTabSize] = {};
  RpcBindingConnection* allConnections_[RpcBinding::BindingTabSize] = {};
  RpcWorkArea* callsTab_[RpcBinding::CallsTabSize] = {};
  RpcWorkArea* runningHead_[WheelSlots] = {};
  RpcWorkArea* runningTail_[WheelSlots] = {};
  RpcWorkArea* inDispatchListHead_ = nullptr;
  RpcWorkArea* inDispatchListTail_ = nullptr;
  RpcBinding* unusableHead_ = nullptr;
  // Anonymous ONC bindings whose connection has closed; each goes to the free list once its
  // last call has ended (they are never looked up, so no one else can still hold them).
  RpcBinding* oncUnusable_ = nullptr;
  RpcBinding* unusableTail_ = nullptr;
  RpcBinding* availList_ = nullptr;
  SessionKeyHolder* skhHead_ = nullptr;
  SessionKeyHolder* skhTail_ = nullptr;
  int iid_ = 0;
  int serverId_ = 0;
  int availCount_ = 0;
  int activeCount_ = 0;
  bool timerRunning_ = false;
  CallTimerWA callTimerWA_;
  uint64_t rpcStartEra_ = 0;  // 100 ms ticks since the timer started
  std::mutex bindingAllocMtx;  // free list and the two counts
  std::mutex wkBindingMtx;     // well-known table, creation and growth of bindings
};

// The epoch counters [instance][server index]; each new epoch is the counter incremented.
extern std::atomic<uint32_t> RpcBindingEpoch[RpcBinding::MaxInstances][RpcBinding::MaxServers];
// Ticks after which retired session keys are released (900 s).
extern uint32_t RecycleTimeout100Millis;

}  // namespace qorv::fs
