// The RPC event thread and the accept thread of an RpcServer, the socket registrations the
// connection code uses, and the wake-up of an event thread that waits in epoll.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fs/common/util/qorv_assert.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_connect.h"
#include "fs/rpc/rpc_frame.h"
#include "fs/rpc/rpc_pools.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/rpc_stats.h"
#include "fs/rpc/rpc_trace.h"

namespace qorv::fs {
namespace {

constexpr uint32_t kErrMask = EPOLLERR | EPOLLHUP | EPOLLRDHUP;
// Bounded wake-up: attempts, and how long one connect to the server's own port may take.
constexpr int kPokeAttempts = 3;
constexpr int kPokeConnectMs = 200;
// An accept that fails for lack of descriptors or memory pauses the accept thread this long,
// so that a level-triggered listening socket does not spin.
constexpr long kAcceptBackoffMs = 50;

uint64_t DataWord(int fd, uint16_t srcPort) {
  return (uint64_t{srcPort} << 48) | static_cast<uint32_t>(fd);
}

void SetNonBlockingOrExit(int fd) {
  int fl = fcntl(fd, F_GETFL, 0);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    RpcTrace("error, O_NONBLOCK failed, %d\n", errno);
    close(fd);
    std::exit(1);
  }
}

bool IsAcceptResourceError(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

// One registration change of fd in epfd. traceLabel (with the descriptor) is traced at level
// 5; label names the operation when epoll_ctl fails, which leaves the socket unregistered.
void Register(const RpcServer* rs, int epfd, int op, int fd, uint32_t events, uint64_t data,
              const char* label, const char* traceLabel) {
  if (rs != nullptr && rs->TraceAbove(4)) RpcTrace("%s %d\n", traceLabel, fd);
  struct epoll_event ev = {};
  ev.events = events;
  ev.data.u64 = data;
  if (epoll_ctl(epfd, op, fd, &ev) != 0) RpcTraceSysError(label, errno);
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

constexpr char kListenLabel[] = "epoll-ctl-add pollin for listen";

}  // namespace

void AddSocketForReadEvents(int iid, int epollFd, int fd, uint16_t srcPort) {
  SetNonBlockingOrExit(fd);
  SetNoDelay(fd);
  Register(g_Server[iid][0].load(std::memory_order_acquire), epollFd, EPOLL_CTL_ADD, fd,
           EPOLLIN | kErrMask | EPOLLET, DataWord(fd, srcPort), kListenLabel, kListenLabel);
}

void RpcServer::AddSocketToListen(int fd) {
  SetNonBlockingOrExit(fd);
  Register(this, epollAcceptFd_, EPOLL_CTL_ADD, fd, EPOLLIN | kErrMask, static_cast<uint32_t>(fd),
           kListenLabel, kListenLabel);
}

void RpcServer::AddOncSocketToListen(int fd) {
  SetNonBlockingOrExit(fd);
  SetNoDelay(fd);
  Register(this, epollFd_, EPOLL_CTL_ADD, fd, EPOLLIN | kErrMask | EPOLLET,
           DataWord(fd, portONC_), "epoll-ctl-add pollin for ONC listen", kListenLabel);
}

void RpcServer::AcceptNewConnection(int fd, uint16_t srcPort, const uint32_t*, const uint8_t*,
                                    int) {
  if (srcPort != portONC_ || portONC_ == 0) {
    AddSocketForReadEvents(iid_, epollFd_, fd, srcPort);
  } else {
    AddOncSocketToListen(fd);
  }
}

void RpcServer::AddSocketToConnect(int fd, uint16_t srcPort) {
  constexpr char kLabel[] = "epoll-ctl-add pollout for connect";
  Register(this, epollFd_, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLOUT | kErrMask,
           DataWord(fd, srcPort), kLabel, kLabel);
}

void RpcServer::MarkSocketConnected(int fd, uint16_t srcPort) {
  constexpr char kLabel[] = "epoll-ctl-mod pollin markconnected";
  Register(this, epollFd_, EPOLL_CTL_MOD, fd, EPOLLIN | kErrMask | EPOLLET, DataWord(fd, srcPort),
           kLabel, kLabel);
}

void RpcServer::AddSocketToWrite(int fd, bool keepRead, uint16_t srcPort) {
  constexpr char kLabel[] = "epoll-ctl-mod pollin/out addwrite";
  Register(this, epollFd_, EPOLL_CTL_MOD, fd,
           EPOLLOUT | kErrMask | EPOLLET | (keepRead ? uint32_t{EPOLLIN} : 0u),
           DataWord(fd, srcPort), kLabel, kLabel);
}

void RpcServer::RemoveSocketFromWrite(int fd, bool keepRead, uint16_t srcPort) {
  constexpr char kLabel[] = "epoll-ctl-mod pollin rmwrite";
  Register(this, epollFd_, EPOLL_CTL_MOD, fd,
           kErrMask | EPOLLET | (keepRead ? uint32_t{EPOLLIN} : 0u), DataWord(fd, srcPort), kLabel,
           kLabel);
}

void RpcServer::RemoveSocketFromListen(int fd) {
  if (TraceAbove(4)) RpcTrace("Removed socket from listen %d\n", fd);
  // Before the close: from then on the number may be another accepted socket's.
  accepted_.Remove(fd);
  if (GlobalDispatch::GetMyInstanceId() == iid_ &&
      GlobalDispatch::GetMyQid() == GlobalDispatch::GetRPCQid(serverId_)) {
    ForgetHeldBack(fd);  // the RPC thread's list (the accept thread closes only its own)
  }
  close(fd);
}

void RpcServer::ListenOnUdpSocket(int fd) {
  constexpr char kLabel[] = "epoll-ctl-add pollin for RpcServer::ListenOnUdpSocket";
  Register(this, epollFd_, EPOLL_CTL_ADD, fd, EPOLLIN | kErrMask, static_cast<uint32_t>(fd),
           kLabel, kLabel);
}

void RpcServer::HoldUdpSocket(int fd) {
  constexpr char kLabel[] = "epoll-ctl-mod hold for RpcServer::HoldUdpSocket";
  Register(this, epollFd_, EPOLL_CTL_MOD, fd, kErrMask, static_cast<uint32_t>(fd), kLabel, kLabel);
}

void RpcServer::ResumeUdpSocket(int fd) {
  constexpr char kLabel[] = "epoll-ctl-mod pollin for RpcServer::ResumeUdpSocket";
  Register(this, epollFd_, EPOLL_CTL_MOD, fd, EPOLLIN | kErrMask, static_cast<uint32_t>(fd),
           kLabel, kLabel);
}

void RpcServer::Run(bool forever) {
  struct sigaction sa = {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
  if (separateRpcThread_) {
    pthread_create(&mytid_, nullptr, &RpcServer::Thread, this);
    g_Dispatch.Dispatch(forever);
  } else {
    mytid_ = pthread_self();
    Thread(this);
  }
}

void* RpcServer::Thread(void* arg) {
  auto* rs = static_cast<RpcServer*>(arg);
  pthread_create(&rs->acceptTid_, nullptr, &RpcServer::AcceptThread, rs);
  rs->Runner();
}

void RpcServer::Runner() {
  GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(GlobalDispatch::GetRPCQid(serverId_)),
                              iid_);
  RpcSlabInit(serverId_);
  RpcBinding::StartCallTimer(serverId_);
  for (;;) RunOnce(-1);
}

void RpcServer::DeferWrite(RpcBindingConnection* c) {
  if (c->flushPending_) return;
  c->flushPending_ = true;
  c->flushNext_ = flushHead_;
  flushHead_ = c;
}

void RpcServer::FlushWrites() {
  // A completion run while writing may defer more frames; they are taken in the same loop.
  while (RpcBindingConnection* c = flushHead_) {
    flushHead_ = c->flushNext_;
    c->flushNext_ = nullptr;
    c->flushPending_ = false;
    // Closed or blocked meanwhile: the close moved its frames, the socket's readiness resumes.
    if (c->connectState_ == RpcBinding::Connected && c->xmitQ_ != nullptr &&
        !c->writeNotifyEnabled_) {
      c->NotifyReadyToWrite(0);
    }
  }
}

void RpcServer::RunOnce(int maxWaitMs) {
  deferWrites_ = true;
  RunEvents(maxWaitMs);
  FlushWrites();
  deferWrites_ = false;
}

void RpcServer::RunEvents(int maxWaitMs) {
  bool pending = g_Dispatch.Dispatch(true);
  FlushWrites();
  struct timeval sleepTv = {};
  struct timeval now = {};
  bool haveTimer = g_Dispatch.TimeTillFirstEvent(&sleepTv, &now);
  if (!haveTimer) gettimeofday(&now, nullptr);
  RpcBinding::GetInstance(iid_, serverId_)->RecycleUnusables(static_cast<uint64_t>(now.tv_sec));

  struct epoll_event events[MaxEvents];
  int n = 0;
  bool polled = false;  // events or posts came while the thread looked on awake
  if (!pending && maxWaitMs != 0) {
    // Out of work: the sockets and the queue are polled a while before the thread sleeps,
    // with the queue marked busy so that posts meanwhile need no wake-up frame.
    g_Dispatch.MarkInDispatch();
    polled = idleSpin_.Run([&] {
      n = epoll_wait(epollFd_, events, MaxEvents, 0);
      return n != 0 || g_Dispatch.WorkWaiting();
    });
    if (!polled) {
      // The last pass runs what raced with the poll and clears the busy mark.
      pending = g_Dispatch.Dispatch(true);
      FlushWrites();
      haveTimer = g_Dispatch.TimeTillFirstEvent(&sleepTv, nullptr);
    }
  }
  if (!polled) {
    int waitMs = -1;
    if (pending) {
      waitMs = 0;
    } else if (haveTimer) {
      waitMs = static_cast<int>(sleepTv.tv_sec * 1000 + sleepTv.tv_usec / 1000) + 10;
    }
    if (maxWaitMs >= 0 && (waitMs < 0 || waitMs > maxWaitMs)) waitMs = maxWaitMs;
    n = epoll_wait(epollFd_, events, MaxEvents, waitMs);
    const int e = errno;
    g_Dispatch.MarkInDispatch();
    errno = e;
  }
  if (n < 0) {
    int e = errno;
    if (e != EINTR || TraceAbove(2)) {
      RpcTrace("*** epoll failed %d, error %d %s\n", n, e, strerror(e));
    }
    return;
  }
  for (int i = 0; i < n; ++i) {
    uint64_t data = events[i].data.u64;
    uint32_t ev = events[i].events;
    if (data == 0) continue;
    int fd = static_cast<int>(static_cast<uint32_t>(data));
    auto srcPort = static_cast<uint16_t>(data >> 48);
    bool isONC = portONC_ != 0 && srcPort == portONC_;

    if (ev & kErrMask) {
      if (TraceAbove(1)) {
        RpcTrace("Pollerr: sock %d, event %x, epoll: err %x, hup %x, rdhup %x, out %x, in %x\n",
                 fd, ev, ev & EPOLLERR, ev & EPOLLHUP, ev & EPOLLRDHUP, ev & EPOLLOUT,
                 ev & EPOLLIN);
      }
      if ((ev & EPOLLIN) != 0 && IsListenSocket(fd) < 0 && fd != sockONC_.load() &&
          fd != otherListenFd_.load()) {
        RpcBindingConnection* c = RpcBinding::LookupConnection(iid_, serverId_, fd);
        if (c == nullptr || c->connectState_ != RpcBinding::Connecting) {
          HandleHangUp(fd, srcPort, (ev & EPOLLERR) != 0);
          continue;
        }
      }
      RemoveContextForSocket(fd);
      if (RpcBindingConnection* c = RpcBinding::LookupConnection(iid_, serverId_, fd)) {
        // A connect that failed reports itself this way too: its calls get the connect's own
        // error (a refusal is 111), not a reset.
        int err = 104;
        if (c->connectState_ == RpcBinding::Connecting) {
          int soerr = 0;
          socklen_t sl = sizeof soerr;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) == 0 && soerr != 0) err = soerr;
        }
        c->CloseConnection(err, false);
      } else if (fd == otherListenFd_.load()) {
        otherListenFd_.store(-1);
        fdListenCallback_.store(nullptr);
        RemoveSocketFromListen(fd);
      } else {
        HandleListenError(fd);
      }
      continue;
    }
    if (ev & EPOLLOUT) {
      if (TraceAbove(4)) RpcTrace("Pollout: sock %d, isONC %d\n", fd, isONC);
      RpcBindingConnection* c = RpcBinding::LookupConnection(iid_, serverId_, fd);
      if (c == nullptr) {
        if (TraceAbove(2)) RpcTrace("No binding found for sock %d\n", fd);
        RemoveContextForSocket(fd);
        RemoveSocketFromListen(fd);
        continue;
      }
      c->NotifyReadyToWrite(0);
      // The write path may have closed the connection; its descriptor is no longer ours.
      if (c->sock_ != fd) continue;
    }
    if (ev & EPOLLIN) {
      int idx = IsListenSocket(fd);
      if (fd == sockONC_.load()) {
        AcceptOn(fd, portONC_, false);
      } else if (idx >= 0) {
        AcceptOn(fd, ports_[idx], false);
      } else if (fd == otherListenFd_.load() && fdListenCallback_.load() != nullptr) {
        if (fdListenCallback_.load()(fd) != 0) {
          fdListenCallback_.store(nullptr);
          otherListenFd_.store(-1);
          close(fd);
        }
      } else {
        if (TraceAbove(4)) RpcTrace("Data: sock %d, isONC %d\n", fd, isONC);
        if (isONC) accepted_.Touch(fd, GlobalDispatch::CurrentTimeMillis());
        DataArrived(fd, srcPort);
      }
    }
  }
}

void RpcServer::HandleHangUp(int fd, uint16_t srcPort, bool reset) {
  // What arrived together with the close is taken first; reads that then meet the end of the
  // stream close with 104, as the hang-up itself does.
  hupSock_ = fd;
  hupIsReset_ = reset;
  const int r = DataArrived(fd, srcPort);
  hupSock_ = -1;
  hupIsReset_ = false;
  if (r != 0) return;
  // Still open: a program or caller has data of this socket to read. The connection closes
  // when that read is done.
  if (RpcBindingConnection* c = RpcBinding::LookupConnection(iid_, serverId_, fd)) {
    c->peerHungUp_ = true;
  }
}

void RpcServer::HandleListenError(int fd) {
  int idx = IsListenSocket(fd);
  bool onc = fd == sockONC_.load();
  RemoveSocketFromListen(fd);
  if (idx >= 0) {
    socks_[idx].store(-1);
    Listen(ports_[idx], false, idx);
  } else if (onc) {
    // The ONC port is not reopened: clients see the port closed.
    sockONC_.store(-1);
  }
}

void* RpcServer::AcceptThread(void* arg) { static_cast<RpcServer*>(arg)->AcceptRequests(); }

void RpcServer::AcceptRequests() {
  GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(0), iid_);
  struct epoll_event events[MaxEvents];
  for (;;) {
    int n = epoll_wait(epollAcceptFd_, events, MaxEvents, -1);
    if (n < 0) {
      int e = errno;
      if (e != EINTR) RpcTrace("*** epoll on accept thread failed %d, error %d %s\n", n, e, strerror(e));
      continue;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t data = events[i].data.u64;
      uint32_t ev = events[i].events;
      if (data == 0) continue;
      int fd = static_cast<int>(static_cast<uint32_t>(data));
      if (ev & kErrMask) {
        if (TraceAbove(2)) RpcTrace("Pollerr: sock %d, err %x\n", fd, ev);
        HandleListenError(fd);
        continue;
      }
      bool isONC = fd == sockONC_.load();
      if (ev & EPOLLOUT) {
        if (TraceAbove(4)) RpcTrace("Pollout: sock %d, isONC %d\n", fd, isONC);
      }
      if (ev & EPOLLIN) {
        int idx = IsListenSocket(fd);
        if (!isONC && idx < 0) {
          if (TraceAbove(1)) RpcTrace("Data: sock %d, isONC %d\n", fd, isONC);
          QORV_ASSERT(0);
        }
        AcceptOn(fd, isONC ? portONC_ : ports_[idx], true);
      }
    }
  }
}

void RpcServer::AcceptOn(int fd, uint16_t srcPort, bool mayPause) {
  struct sockaddr_in peer = {};
  socklen_t len = sizeof peer;
  int s = accept(fd, reinterpret_cast<struct sockaddr*>(&peer), &len);
  if (s < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return;
    // A client kept waiting retries at once and often: one line a second says it all.
    uint32_t held = 0;
    if (acceptErrorLines_.Allow(GlobalDispatch::CurrentTimeMillis(), &held)) {
      RpcTrace("Accept error %d\n", e);
      if (held != 0) RpcTrace("%u more accept errors in the last second\n", held);
    }
    if (IsAcceptResourceError(e)) {
      RequestShed();
      if (mayPause && !AwaitShed()) {
        struct timespec ts = {0, kAcceptBackoffMs * 1000000L};
        nanosleep(&ts, nullptr);
      }
    }
    return;
  }
  if (TraceAbove(2)) RpcTrace("Accept on %d: newsock %d\n", fd, s);
  if (!AdmitAccepted(s, peer, srcPort)) return;
  StartKeepalive(iid_, s);
  AcceptNewConnection(s, srcPort, nullptr, nullptr, 0);
  // Descriptors are numbered lowest first: a new one this high means nearly all are taken.
  // Making room now keeps the next client from being locked out.
  const int limit = DescriptorLimit();
  if (s >= limit - DescriptorReserve(limit)) {
    RequestShed();
    // The accept thread takes the next connection only once room is made: accepting on would
    // use up the reserve faster than the RPC thread can free it.
    if (mayPause) AwaitShed();
  }
}

void RpcServer::Poke() {
  if (poked_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(pokeMtx_);
  if (poked_.load(std::memory_order_relaxed)) return;
  poked_.store(true, std::memory_order_release);
  RpcStatsAdd(iid_, RpcCounter::pokes, 1);

  const bool secure = partOfSecureCluster.load(std::memory_order_relaxed);
  const int len = rpcframe::PrefixLen(secure);
  uint8_t frame[rpcframe::kSecurePrefixLen] = {};
  for (int attempt = 0; attempt < kPokeAttempts && ports_[0] != 0; ++attempt) {
    if (wakeupSock_ < 0) {
      int s = -1;
      if (ConnectTo(iid_, serverId_, 0x7F000001, ports_[0], &s, true, clientBindPort_) != 0) {
        continue;
      }
      struct pollfd pfd = {s, POLLOUT, 0};
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      if (poll(&pfd, 1, kPokeConnectMs) != 1 ||
          getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0 || soerr != 0) {
        close(s);
        continue;
      }
      wakeupSock_ = s;
    }
    ssize_t n = send(wakeupSock_, frame, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == len) return;
    close(wakeupSock_);
    wakeupSock_ = -1;
  }
  // Given up: the next post tries again, and the event loop's timer tick runs the queue
  // meanwhile. Without a port the server is not running yet: its first pass takes the work.
  poked_.store(false, std::memory_order_release);
  if (ports_[0] != 0) RpcTrace("Wake-up of RPC server %d.%d failed\n", iid_, serverId_);
}

void RpcServer::ClearPoked() {
  std::lock_guard<std::mutex> lock(pokeMtx_);
  poked_.store(false, std::memory_order_release);
}

}  // namespace qorv::fs
