#pragma once
// RpcServer: one cluster RPC server (instance 0..31, server index 0..3). It owns up to four
// cluster-RPC listening ports, at most one ONC port and one extra descriptor, an RPC event
// thread (epoll, its dispatch queue) and an accept thread, the programs it serves, the table
// of inbound call contexts and the host's addresses.
//
// Set-up (RpcServerInit, ExportProgram, ListenOn, Listen) runs on the creating thread before
// Run; the address tables are written once there and only read afterwards. Everything about
// connections belongs to the RPC event thread.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "fs/rpc/dispatch/GlobalDispatch.h"
#include "fs/rpc/rpc_accepted.h"
#include "fs/rpc/rpc_program.h"

namespace google::protobuf {
class MessageLite;
}

namespace qorv::fs {

class RpcBinding;
class RpcWorkArea;
struct RpcBindingConnection;
struct RpcCallContext;

// Handler of the extra descriptor; a non-zero result stops serving it.
using FdListenCallback = int(int fd);

struct instancePorts_ {
  int32_t ports[4] = {0, 0, 0, 0};
  int32_t numPorts = 0;
};

struct externalPorts_t {
  instancePorts_ instances[GlobalDispatch::kMaxInstances];
  bool ipset = false;
};

class RpcServer : public RpcProgram {
 public:
  static constexpr uint32_t ReservedProgramId = 1;
  static constexpr int MaxPorts = 4;
  static constexpr int MaxSubnets = 4;
  static constexpr int ProgramTabSize = 11;
  static constexpr int ContextTabSize = 513;
  static constexpr int MaxEvents = 64;
  static constexpr int MaxLocalIps = 16;
  static constexpr bool CreateServerThread = true;
  static constexpr uint16_t TraceMask = 0x3FFF;

  RpcServer() : RpcProgram(ReservedProgramId) {}
  ~RpcServer() override;

  void RpcServerInit(bool separateThread, const char* clusterName, bool populateHostNames,
                     FILE* traceFp, int instanceId, int serverId, pthread_key_t* cpuQKey,
                     uint32_t minLenForDeserialization, int compressionThreads, bool vobd,
                     uint64_t uid);

  // Always true. Exporting program number 1 is a fatal assertion; a later export of the same
  // number hides the earlier one.
  bool ExportProgram(RpcProgram* program, int cpuq);
  // No lock: programs are published with one pointer store and never removed.
  RpcProgram* LookupProgram(uint32_t programId) const;

  // Opens the next cluster-RPC port (0 = any) and makes the well-known in-process binding to
  // this host; returns the bound port, -7 for a fifth port, -1 without local addresses, or
  // -errno.
  int ListenOn(uint16_t port, bool isWellKnownServer);
  // Opens one TCP listening socket and adds it to the accept set; returns the port or -errno.
  int Listen(uint16_t port, bool isONC, int portIdx);
  int IsListenSocket(int fd) const;

  int GetLocalIpAddresses(uint32_t* ips, int len) const;
  int GetExternalIPAddresses(uint32_t* ips, int len) const;
  bool IsLocalIP(uint32_t ip) const;
  static void ExtractSubnets(const char* str, uint32_t* prefix, uint8_t* shift, int n);
  static bool IpInGivenSubnets(uint32_t ip, const uint32_t* prefix, const uint8_t* shift, int n);
  bool IpInAllowedSubnets(uint32_t ip) const {
    return IpInGivenSubnets(ip, subnetPrefix_, subnetShift_, MaxSubnets);
  }
  int ExtractExternalIPs(const char* str, uint32_t* ips, externalPorts_t* ports, int len,
                         int* count);
  void DisableVmSpliceForced() { doVmSplice_ = false; }
  static uint64_t GetHostId();

  // --- Threads (event loop and accept) ----------------------------------------------------

  void Run(bool forever);
  static void* Thread(void* arg);
  [[noreturn]] void Runner();
  static void* AcceptThread(void* arg);
  [[noreturn]] void AcceptRequests();
  // Runs one round of the event loop: dispatch pass, wait of at most maxWaitMs (or the
  // computed time when it is shorter), events. The body of Runner.
  void RunOnce(int maxWaitMs);
  // The pass, the wait and the events of RunOnce.
  void RunEvents(int maxWaitMs);
  // While the event thread runs a pass or handles events, frames given to an idle connection
  // wait until the pass ends, so that the frames one pass makes for one connection go out in
  // one system call. RPC thread.
  void DeferWrite(RpcBindingConnection* c);
  bool DeferringWrites() const { return deferWrites_; }
  // Writes what the pass left for each connection.
  void FlushWrites();

  void AddSocketToListen(int fd);
  void AddOncSocketToListen(int fd);
  void AcceptNewConnection(int fd, uint16_t srcPort, const uint32_t* filterPrefix,
                           const uint8_t* filterShift, int n);
  void AddSocketToConnect(int fd, uint16_t srcPort);
  void MarkSocketConnected(int fd, uint16_t srcPort);
  void AddSocketToWrite(int fd, bool keepRead, uint16_t srcPort);
  void RemoveSocketFromWrite(int fd, bool keepRead, uint16_t srcPort);
  void AddSocketToRead(int fd, uint16_t srcPort) {}
  void RemoveSocketFromRead(int fd, uint16_t srcPort) {}
  void RemoveSocketFromListen(int fd);
  void ListenOnUdpSocket(int fd);
  // Stop and restart the read events of the extra listen socket; any thread. Its callback
  // holds the socket while the datagrams it announced wait for their queue, and the queue
  // resumes it once it has read them: a level-triggered socket that nobody reads would
  // otherwise keep the event thread spinning.
  void HoldUdpSocket(int fd);
  void ResumeUdpSocket(int fd);
  // Wakes the RPC event thread waiting in epoll; any thread. Never blocks for long: a failed
  // wake-up is retried a few times and then given up (the loop's tick bounds the delay).
  void Poke();
  // Called by the event thread when it reads a wake-up frame.
  void ClearPoked();

  // --- Inbound calls ---------------------------------------------------------------------

  // Reads as many frames as the socket holds. 0: nothing more to read for now, or the socket
  // waits for a bulk-data read; -1: the socket or its connection was closed.
  int DataArrived(int sock, uint16_t srcPort);
  int ReadAndChangeState(int sock, RpcCallContext* ctx, uint8_t* buffer, uint32_t dataSize,
                         uint32_t nextState);
  int ReadvAndChangeState(int sock, RpcCallContext* ctx, RpcWorkArea* wa, uint32_t dataSize,
                          uint32_t nextState);
  int CloseSocket(int sock, RpcCallContext* ctx, int err);
  void RemoveContextForSocket(int sock);
  void DisassociateContextFromSocket(RpcCallContext* ctx);
  RpcCallContext* LookupOrCreateContext(int sock);
  // The context of sock in the table, or null; a fresh one in Init, put in the table.
  RpcCallContext* LookupContext(int sock);
  RpcCallContext* CreateContext(int sock);
  bool ValidateRpcHeader(RpcCallContext* ctx, int sock);
  bool ValidateRequest(RpcCallContext* ctx, int sock, uint16_t listenPort);
  bool IsReplayAttack(RpcCallContext* ctx);
  // Whether an inbound frame's encryption fits its binding: a plain binding takes no
  // encrypted frame; a secure one takes only encrypted requests and replies (an unencrypted
  // rejection excepted), and no reply whose message travels plain. Writes the refusal.
  bool EncryptionMatches(const RpcCallContext* ctx, const RpcBinding* b, uint32_t peerIp) const;
  void DispatchNewCall(RpcCallContext* ctx, RpcBindingConnection* conn);
  static CallbackFunc DefaultNewCallDispatcher;
  void LocalRequest(RpcBinding* binding, RpcWorkArea* wa);
  // The message of an in-process call in ctx: 0, -2 (serialisation failed), -3 (message too
  // long) or -4 (data too long).
  int FlattenMsgIntoContext(RpcCallContext* ctx, const google::protobuf::MessageLite* protoMsg,
                            int iovlen, const struct iovec* iov);
  void LocalReply(RpcBinding* binding, RpcCallContext* ctx, RpcWorkArea* rpcWA);

  // --- Inbound peers and limits (rpc_intake_limits.cc) ------------------------------------

  // The peer of an inbound socket as it was accepted; a socket that was not accepted here
  // (none in this system) falls back to its own peer. False when neither is known.
  bool PeerOf(int sock, uint32_t* ip, uint16_t* port) const;
  // Bounds what ONC callers can make the runtime hold: at most `calls` ONC calls handed to
  // programs and not yet ended (a socket starts no new record beyond that), and at most
  // `recordBuffers` whole-record buffers. A socket that meets a bound is not read further
  // until a call ends or a buffer comes back. 0: no bound. Set-up, before Run.
  void BoundOncIntake(uint32_t calls, uint32_t recordBuffers);
  // The bounds for an ONC front of n contexts: n calls, and one whole-record buffer for every
  // 16 of them (a record longer than the inline area that is not a WRITE is rare).
  static uint32_t OncCallBound(uint32_t n) { return n; }
  static uint32_t RecordBufferBound(uint32_t n) { return n / 16 > 0 ? n / 16 : 1; }
  // A call or buffer came back while sockets were held back: they are read again on the RPC
  // thread. Any thread of the instance.
  void IntakeRoomFreed();
  // Descriptors kept free below RLIMIT_NOFILE: an accept that leaves fewer closes the ONC
  // connection idle the longest.
  static int DescriptorReserve(int limit);
  // The soft RLIMIT_NOFILE now (INT32_MAX when unlimited).
  static int DescriptorLimit();

  // --- Trace -----------------------------------------------------------------------------

  int TraceLevel() const { return trace_.load(std::memory_order_relaxed); }
  bool TraceAbove(int n) const { return TraceLevel() > n; }
  // Sets the level masked to 14 bits (admin program, tests).
  void SetTraceLevel(int level) {
    trace_.store(static_cast<uint16_t>(level) & TraceMask, std::memory_order_relaxed);
  }
  // A test seam for the host's interface list: replaces getifaddrs during RpcServerInit.
  using IfAddrsFn = int (*)(struct ifaddrs** out);
  using FreeIfAddrsFn = void (*)(struct ifaddrs* ifa);
  static void SetInterfaceSource(IfAddrsFn get, FreeIfAddrsFn release);

  // --- Fields ----------------------------------------------------------------------------

  bool doVmSplice_ = true;
  // Request data goes through the zero-copy pipe only from this many bytes of a frame on.
  // Measured on loopback at 8 calls in flight (bench_rpc_loopback, BM_RpcRequestSend), writev
  // is the faster of the two at every size from 16 KiB to 1 MiB, the pipe's capacity, beyond
  // which the pipe cannot take a run of pages whole: by default every frame is written with
  // writev. Tests and benchmarks lower it to reach the pipe.
  static constexpr uint64_t kSpliceMinBytes = (1u << 20) + 1;
  uint64_t spliceMinBytes_ = kSpliceMinBytes;
  int32_t serverId_ = 0;
  int32_t iid_ = 0;
  int32_t numLocalIps_ = 0;
  // Listening sockets and ports; changed only when a failed listening socket is reopened,
  // which the event and accept threads may both do.
  std::atomic<int32_t> socks_[MaxPorts];
  std::atomic<int32_t> sockONC_{-1};
  std::atomic<int32_t> otherListenFd_{-1};
  uint16_t ports_[MaxPorts] = {};
  uint16_t portONC_ = 0;
  int32_t numPorts_ = 0;
  std::atomic<uint16_t> trace_{0};
  std::atomic<bool> poked_{false};  // a wake-up frame is written and not yet read
  std::mutex pokeMtx_;              // poked_, the wake-up socket and the program table
  int32_t wakeupSock_ = -1;
  std::atomic<FdListenCallback*> fdListenCallback_{nullptr};
  bool separateRpcThread_ = false;
  pthread_t mytid_ = {};
  pthread_t acceptTid_ = {};
  int32_t epollFd_ = -1;
  int32_t epollAcceptFd_ = -1;
  std::atomic<RpcProgram*> programs_[ProgramTabSize];
  RpcCallContext* ctxTab_[ContextTabSize] = {};
  uint32_t ip_[MaxLocalIps] = {};   // host order, loopback included; 0 ends the list
  uint32_t eIP_[MaxLocalIps] = {};
  int32_t eIPCount_ = 0;
  externalPorts_t ePort_;
  uint32_t subnetPrefix_[MaxSubnets] = {};
  uint8_t subnetShift_[MaxSubnets] = {};
  uint8_t vobd_ = 0;
  FILE* traceFp_ = stderr;
  RpcProgram* rpcAdmin_ = nullptr;
  RpcProgram* secureProg_ = nullptr;
  int32_t extListenPort_ = 0;
  int32_t compressionThreads_ = 0;
  uint32_t compressionQid_ = 0;
  uint32_t minLenForDeserialization_ = 0;
  uint64_t uid_ = 0;
  uint64_t exchangeId_ = 0;
  int32_t clientBindPort_ = 0;
  AcceptedSockets accepted_;

 private:
  // Sockets held back by a bound (RPC thread), and the one posted resumption of them.
  void HoldBack(int sock);
  void ForgetHeldBack(int sock);
  bool IsHeldBack(int sock) const;
  static CallbackFunc ResumeHeldBackCB;
  void ResumeHeldBack();
  // The accept thread asks the RPC thread to close the longest-idle ONC connections.
  void RequestShed();
  // Waits (accept thread) a little for the requested room; false when it did not come.
  bool AwaitShed();
  static CallbackFunc ShedCB;
  void ShedIdleOnc();
  // The accepted socket s from peer: refused (closed) when it is an ONC one from outside
  // 127.0.0.0/8; otherwise recorded. False when refused.
  bool AdmitAccepted(int s, const struct sockaddr_in& peer, uint16_t srcPort);
  std::vector<int> heldBack_;
  std::atomic<bool> resumePosted_{false};
  GlobalDispatchWA resumeWA_;
  std::atomic<uint32_t> shedWanted_{0};
  std::atomic<bool> shedPosted_{false};
  GlobalDispatchWA shedWA_;
  LineRateLimit acceptErrorLines_;
  LineRateLimit refusedLines_;
  LineRateLimit shedLines_;
  bool hupIsReset_ = false;  // the hang-up being handled came with an error (RPC thread)
  bool deferWrites_ = false;  // RPC thread: see DeferWrite
  IdleSpin idleSpin_;         // the event thread's look-on before its wait
  RpcBindingConnection* flushHead_ = nullptr;  // connections with deferred frames

  int hupSock_ = -1;  // the socket whose hang-up the event thread is handling (RPC thread)
  // Inbound steps: 1 = go on with the socket's next frame, 0 = stop reading it for now,
  // -1 = the socket or its connection was closed.
  int HandleFrame(RpcCallContext* ctx, int sock, uint16_t srcPort);
  int ReadFrames(int sock, uint16_t srcPort);
  // The peer of sock has closed its end (reported now, or earlier while a data read waited).
  bool PeerHungUp(int sock);
  // The close code of a read that failed with r (-1 end of stream, else -errno).
  int ReadCloseCode(int sock, int r) { return PeerHungUp(sock) ? 104 : (r == -1 ? 1 : -r); }
  // The error event of a connection: what it sent before is read first, unless reset says
  // that the peer is gone for good.
  void HandleHangUp(int fd, uint16_t srcPort, bool reset);
  // Hands a complete reply to its waiting call (the reply half of HandleFrame); false when the
  // reply's data waits in the socket for the caller's read.
  bool DeliverReply(RpcCallContext* ctx, RpcWorkArea* wa, RpcBindingConnection* conn,
                    uint32_t moreToRead);
  int OncHeader(RpcCallContext* ctx, int sock);
  // Program and header fields after a header passed its checks; false when the connection
  // was closed because the program is not exported.
  bool AfterHeader(RpcCallContext* ctx, int sock, bool separate);
  void HandleListenError(int fd);
  // mayPause: the caller is the accept thread, which may wait a little when descriptors run
  // out instead of spinning on a listening socket that stays readable.
  void AcceptOn(int fd, uint16_t srcPort, bool mayPause);
  void RecordInterfaces();
};

// [instance][server index]
extern std::atomic<RpcServer*> g_Server[GlobalDispatch::kMaxInstances][4];
// The first cluster-RPC port each server opened (0 when none).
extern std::atomic<uint16_t> ListenPort[GlobalDispatch::kMaxInstances][4];
// The cluster named at initialisation is secure: selects the secure frame prefix.
extern std::atomic<bool> partOfSecureCluster;

}  // namespace qorv::fs
