// Connections of a binding: lazy parallel connects, keep-alive, connect completion, failover
// of a frame to another connection, and the close paths with the codes they fail calls with.
// Everything here runs on the binding's RPC thread except ConnectTo and StartKeepalive.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "fs/common/util/qorv_assert.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_connect.h"
#include "fs/rpc/rpc_keys.h"
#include "fs/rpc/rpc_pools.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/rpc_trace.h"

namespace qorv::fs {
namespace {

// A binding whose every address the admin program removed has nothing to connect to.
constexpr int kErrAllRemoved = 111;
// Given for anonymous and unusable bindings, and when no address was even tried.
constexpr int kErrCannotConnect = 99;

// Keeps the order of arrival for the restart in ProcessConnectedCB. The link next_ also threads
// the transmit queue, so an area may be on only one of the two lists.
void AppendConnectWait(RpcBinding* b, RpcWorkArea* w) {
  w->next_ = nullptr;
  if (b->ctail_ != nullptr) {
    b->ctail_->next_ = w;
  } else {
    b->chead_ = w;
  }
  b->ctail_ = w;
}

// The link is read before the completion, since the callback may reuse the area. Chains taken from
// the outstanding table run through callNext_, those of the binding's queues through next_.
void CompleteList(RpcWorkArea* w, int err, bool viaCallNext) {
  while (w != nullptr) {
    RpcWorkArea* next = viaCallNext ? w->callNext_ : w->next_;
    RpcBinding::CallAllCBs(w, err);
    w = next;
  }
}

uint32_t SlotIp(const RpcBinding::Connection& c) {
  return c.ip_.load(std::memory_order_relaxed);
}

}  // namespace

int ConnectTo(int iid, int serverId, uint32_t ip, uint16_t port, int* sock, bool dontBlock,
              int clientBindPort) {
  int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) {
    // Saved at once, because tracing or close may change errno.
    int e = errno;
    RpcTraceInstance(iid, "socket: error %d\n", e);
    return e;
  }
  int one = 1;
  // Lets a fixed local port be bound again while earlier connections from it are still winding
  // down.
  if (clientBindPort != 0) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(static_cast<uint16_t>(clientBindPort));
  // With port 0 the kernel picks a free local port.
  if (bind(s, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    int e = errno;
    RpcTraceInstance(iid, "%s: %d: bind: error %d port %d\n", "ConnectTo", 356, e,
                     clientBindPort);
    close(s);
    return e;
  }
  if (dontBlock) {
    int fl = fcntl(s, F_GETFL, 0);
    fcntl(s, F_SETFL, fl | O_NONBLOCK);
  }
  StartKeepalive(iid, s);
  struct sockaddr_in peer = {};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(ip);
  peer.sin_port = htons(port);
  // For a non-blocking socket EINPROGRESS means the outcome comes later, and NotifyConnected reads
  // it from the socket.
  if (connect(s, reinterpret_cast<struct sockaddr*>(&peer), sizeof peer) != 0 &&
      errno != EINPROGRESS) {
    int e = errno;
    RpcTraceInstance(iid, "connect: failed to connect to %d.%d.%d.%d(%d) error: %d\n",
                     QORV_IP4(ip), port, e);
    close(s);
    return e;
  }
  // Turns off the delaying of small segments, so that a short frame is sent without waiting for
  // earlier data to be acknowledged.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *sock = s;
  return 0;
}

void StartKeepalive(int iid, int sock) {
  const int t = RpcBinding::timeoutSeconds_;
  // Below 100 seconds the system defaults stay in force. With 300 the first probe goes out after
  // 150 seconds of silence, and since the count is 1, one unanswered probe ends the connection. A
  // failed option is only traced.
  if (t < 100) return;
  int on = 1;
  int idle = t / 2;
  int cnt = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    RpcTraceSysError("keepalive", errno);
  }
  if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) {
    RpcTraceSysError("keep IDLE", errno);
  }
  if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) != 0) {
    RpcTraceSysError("keep CNT", errno);
  }
}

// Moves a work area forward according to the binding's state: it is started, parked on the
// connect-wait list, handed to the local server or completed with an error. The caller must not
// rely on w afterwards, as its callback may already have run.
void RpcBinding::ConnectToPeer(RpcWorkArea* w, int) {
  RpcServer* rs = Server();
  switch (State()) {
    case Disconnect: {
      if (IsAnon()) {
        // An anonymous binding never connects out.
        CloseBinding(kErrCannotConnect, false);
        // CloseBinding completes only areas on the binding's lists, and w is not on one yet, so it
        // is completed separately. The other failure exits of this state do the same.
        CallAllCBs(w, kErrCannotConnect);
        return;
      }
      // An encrypted message needs a ticket before a socket is opened. The binding's own is tried
      // first, then the default one, and without either the call fails with 20020.
      if (w->encryptMsg_ && ticketAndKeyToUse_ == nullptr) {
        InitTicketAndKey(false);
        if (ticketAndKeyToUse_ == nullptr) UseDefaultTicket(this);
        if (ticketAndKeyToUse_ == nullptr) {
          if (rs != nullptr && rs->TraceAbove(0)) {
            uint64_t peer = GetPeer();
            RpcTrace("Unable to connect to the peer %d.%d.%d.%d:%d as ticket is not present\n",
                     QORV_IP4(static_cast<uint32_t>(peer >> 32)), static_cast<int>(peer & 0xFFFF));
          }
          CloseBinding(20020, false);
          CallAllCBs(w, 20020);
          return;
        }
      }
      // What was agreed with the peer on an earlier connection does not hold for the new one.
      handshake_ = false;
      peerCapabilities_ = 0;
      if (NumIps() == 0) {
        if (rs != nullptr && rs->TraceAbove(1)) {
          RpcTrace("Connect to peer found no ips in binding, err %d\n", 121);
        }
        CloseBinding(121, false);
        CallAllCBs(w, 121);
        return;
      }
      int started = 0;
      int lastErr = 0;
      bool sawBlackList = false;
      const int bindPort = rs != nullptr ? rs->clientBindPort_ : 0;
      // Starts a connect to each usable address in parallel. One that fails at once does not stop
      // the others, and the binding fails only if none could be started.
      for (int i = 0; i < NumIps(); ++i) {
        Connection& c = Slot(i);
        if (!c.wellKnownConnection_) continue;
        if (c.connectState_ == BlackList) {
          sawBlackList = true;
          continue;
        }
        c.resetCounters();
        int s = -1;
        int rc = ConnectTo(iid_, serverId_, SlotIp(c), port_, &s, true, bindPort);
        // The fixed local port may already be taken for this peer, so the connect is tried once
        // more with a port chosen by the kernel.
        if (rc == EADDRNOTAVAIL) rc = ConnectTo(iid_, serverId_, SlotIp(c), port_, &s, true, 0);
        if (rs != nullptr && rs->TraceAbove(2)) {
          RpcTrace("Connect to peer %x %d, sock %d, err %d\n", SlotIp(c), port_, s, rc);
        }
        if (rc != 0) {
          c.connectState_ = Failed;
          lastErr = rc;
          continue;
        }
        // The slot leaves the socket table while it still holds its old sock_ and enters again
        // with the new one.
        RemoveConnectionFromSocketTab(&c);
        c.sock_ = s;
        c.peerIp_ = SlotIp(c);
        c.peerPort_ = port_;
        c.connectState_ = Connecting;
        AddConnectionToSocketTab(&c);
        rs->AddSocketToConnect(s, listenPort_);
        ++started;
      }
      if (started == 0) {
        // A real connect error wins over the removed addresses: with one slot blacklisted and one
        // refused, the caller sees the refusal. With blacklisted slots alone it sees 111.
        int err = lastErr != 0 ? lastErr : (sawBlackList ? kErrAllRemoved : kErrCannotConnect);
        CloseBinding(err, false);
        CallAllCBs(w, err);
        return;
      }
      SetState(Connecting);
      AppendConnectWait(this, w);
      return;
    }
    case Connecting:
      // The first slot to connect moves the binding out of this state, so a connected slot here
      // would mean that the state and the count disagree.
      for (int j = 0; j < NumIps(); ++j) QORV_ASSERT(Slot(j).connectState_ != Connected);
      QORV_ASSERT(ipsConnected_.load() == 0);
      AppendConnectWait(this, w);
      return;
    case Connected:
      // Saved before the start, so that a reply or a close can find the call as soon as its frame
      // is on the way.
      SaveCallWA(w);
      StartCall(w);
      return;
    case Authenticating:
      // Only the authentication exchange itself may use the connection now. Other calls wait until
      // SetConnected has them restarted.
      if (w->isAuthRequest_) {
        SaveCallWA(w);
        StartCall(w);
      } else {
        AppendConnectWait(this, w);
      }
      return;
    // CloseBinding holds this state while it completes calls. A callback that issues a new call
    // then gets 107 at once and does not start a reconnect in the middle of the teardown.
    case Failed:
      CallAllCBs(w, 107);
      return;
    case Unusable:
      CallAllCBs(w, kErrCannotConnect);
      return;
    case Local:
      Server()->LocalRequest(this, w);
      return;
    default:
      CallAllCBs(w, 107);
      return;
  }
}

// Handles the end of a connect. The verdict comes from SO_ERROR, while the err argument is only
// traced. A good connection becomes Connected, or first goes through authentication when the
// binding is secure.
void RpcBindingConnection::NotifyConnected(int err) {
  RpcBinding* b = binding_;
  RpcServer* rs = b->Server();
  if (rs->TraceAbove(4)) {
    RpcTrace("NOTIFY CONNECTED, ip %x, port %d, sock %d, err %d\n",
             ip_.load(std::memory_order_relaxed), b->port_, sock_, err);
  }
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (getsockopt(sock_, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
    RpcTraceSysError("getsockopt", errno);
    soerr = 0;
  }
  if (soerr != 0) {
    if (rs->TraceAbove(0)) {
      RpcTrace("connect failed, ip %x, port %d, sock %d, err %d\n",
               ip_.load(std::memory_order_relaxed), b->port_, sock_, soerr);
    }
    CloseConnection(soerr, false);
    return;
  }
  myConnId_ = ++b->nextConnId_;
  rs->MarkSocketConnected(sock_, b->listenPort_);
  // Only the connection that ends the Connecting state starts a new epoch. Later ones join it, so
  // calls already saved under that epoch keep matching their replies.
  if (b->State() == RpcBinding::Connecting) {
    b->epoch_ = RpcBinding::GetInstance(b->iid_, b->serverId_)->NewEpoch();
  }
  // A secure binding that is already Connected has been authenticated, so a further connection
  // joins it directly.
  if (!b->secure_ || b->State() == RpcBinding::Connected) {
    connectState_ = RpcBinding::Connected;
    b->SetConnected(this);
    return;
  }
  connectState_ = RpcBinding::Authenticating;
  // Another connection is already running the authentication, and it must not be started twice.
  if (b->State() == RpcBinding::Authenticating) return;
  b->SetState(RpcBinding::Authenticating);
  b->StartAuthentication(this);
}

// The connection must already be in state Connected: CloseConnection lowers ipsConnected_ only for
// that state, and the two have to balance.
void RpcBinding::SetConnected(Connection* c) {
  if (State() == Unusable) return;
  ipsConnected_.store(static_cast<uint8_t>(ipsConnected_.load() + 1));
  bool wasConnected = State() == Connected;
  SetState(Connected);
  if (!wasConnected) {
    // CloseBinding leaves epoch 1 behind, so a value below 2 belongs to no live connection period
    // and is replaced.
    if (epoch_ < 2) epoch_ = GetInstance(iid_, serverId_)->NewEpoch();
    newIpsDropped_ = false;
  }
  ProcessConnected(c);
}

// The epoch is copied into the queued item, so that the callback can tell whether the binding was
// closed in the meantime.
void RpcBinding::ProcessConnected(Connection* c) {
  ConnectionWA* cwa = AllocConnectionWA(serverId_);
  cwa->epoch = epoch_;
  cwa->conn = c;
  // Always through the queue: waiting calls restart after the event that connected.
  g_Dispatch.ExecuteAt(static_cast<GlobalDispatch::CpuQid>(RpcQid()), ProcessConnectedCB, cwa,
                       0, 0, &cwa->globalWA);
}

// Restarts the waiting areas on the RPC queue, then gives the new connection one frame from the
// transmit queue. If the epoch changed, it only frees its item.
void RpcBinding::ProcessConnectedCB(void* arg, int) {
  auto* cwa = static_cast<ConnectionWA*>(arg);
  Connection* c = cwa->conn;
  RpcBinding* b = c->binding_;
  if (cwa->epoch == b->epoch_) {
    RpcWorkArea* w = b->chead_;
    // The whole list is detached first, because ConnectToPeer may append an area to it again while
    // the loop runs.
    b->chead_ = b->ctail_ = nullptr;
    while (w != nullptr) {
      RpcWorkArea* next = w->next_;
      // Replies are not in the outstanding table and go straight to transmission. Calls pass
      // through ConnectToPeer, which saves them under the current epoch.
      if (w->isReply_) {
        b->XmitOnAnyConnection(w, false);
      } else {
        b->ConnectToPeer(w, 0);
      }
      w = next;
    }
    // A connection carries one frame at a time in xmitQ_, so the next is taken only when that is
    // empty.
    if (b->xmitHead_ != nullptr && c->connectState_ == Connected && c->xmitQ_ == nullptr) {
      RpcWorkArea* head = b->xmitHead_;
      b->xmitHead_ = head->next_;
      if (b->xmitHead_ == nullptr) b->xmitTail_ = nullptr;
      head->next_ = nullptr;
      RpcServer* rs = b->Server();
      if (rs->TraceAbove(4)) {
        RpcTrace(">>> xmit to %d.%d.%d.%d:%d pkt %p\n", QORV_IP4(SlotIp(*c)), b->port_,
                 static_cast<void*>(head));
      }
      // State, connection and xmitQ_ are set before writing starts, since a close or time-out
      // during the write relies on them.
      head->state_ = RpcWorkArea::Xmitting;
      head->conn = c;
      c->xmitQ_ = head;
      c->NotifyReadyToWrite(0);
    }
  }
  FreeConnectionWA(cwa, b->serverId_);
}

// Ends the bulk-data mode without completing the reader, whose pointer is dropped here, so the
// caller must keep hold of the work area it finishes.
void RpcBindingConnection::ClearReadDataMode() {
  QORV_ASSERT(connectState_ == RpcBinding::Connected);
  QORV_ASSERT(readDataMode_);
  getdataWA_ = nullptr;
  callContext_ = nullptr;
  readDataMode_ = false;
}

// Closes one connection and settles its work: the frame in transmission, the calls waiting for
// answers and the bulk-data reader. lockTaken is true when the caller holds wkBindingMtx, as
// RemoveConnCB does, and is passed on to CloseBinding.
void RpcBindingConnection::CloseConnection(int err, bool lockTaken) {
  RpcBinding* b = binding_;
  RpcServer* rs = b->Server();

  // 1. A bulk-data read in progress is completed with the close reason at the end.
  RpcWorkArea* reader = nullptr;
  if (readDataMode_) {
    reader = getdataWA_;
    getdataWA_ = nullptr;
    callContext_ = nullptr;
    readDataMode_ = false;
  } else if (getdataWA_ != nullptr) {
    RpcTrace("*********Not readdatamode, but waiting for getdata\n");
    getdataWA_ = nullptr;
  }

  // 2, 3. Counts and per-connection frame state.
  if (connectState_ == RpcBinding::Connected) {
    QORV_ASSERT(b->ipsConnected_.load());
    b->ipsConnected_.store(static_cast<uint8_t>(b->ipsConnected_.load() - 1));
  }
  ResetAfterClose();
  if (rs->TraceAbove(2)) {
    RpcTrace("Closing conn %x, anon %d ipsConn %d\n", ip_.load(std::memory_order_relaxed),
             b->IsAnon() ? 1 : 0, b->ipsConnected_.load());
  }

  // 5. The socket.
  if (sock_ >= 0) {
    int s = sock_;
    if (pipeFd_[0] != 0 || pipeFd_[1] != 0) {
      // Data went out of callers' pages through the pipe: a reset drops what the socket still
      // holds of them, where an orderly close would keep sending it after the calls ended.
      struct linger lg = {1, 0};
      setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    // Removed while sock_ still holds the number, which is then cleared before the server drops
    // the descriptor. The local copy serves the remaining calls.
    RpcBinding::RemoveConnectionFromSocketTab(this);
    sock_ = -1;
    rs->RemoveContextForSocket(s);
    rs->RemoveSocketFromListen(s);
  }

  // 6. The frame being transmitted: completed, or sent again from its start elsewhere.
  if (RpcWorkArea* w = xmitQ_) {
    xmitQ_ = nullptr;
    // The answer came before the frame was fully sent, so the call ends with the result it already
    // has, not with the close reason.
    if (w->responseReceived_ && !w->isReply_) {
      b->RemoveCallWA(w);
      RpcBinding::CallAllCBs(w, w->err);
    } else if (w->isAuthRequest_) {
      b->RemoveCallWA(w);
      RpcBinding::CallAllCBs(w, err);
    } else {
      // Part of the frame may have gone out already. The buffers are set back to the start,
      // because another connection has to send the frame whole.
      w->RestoreOutIovs();
      w->state_ = RpcWorkArea::WaitingToXmit;
      b->XmitOnAnyConnection(w, true);
    }
  }

  // 7. The binding follows its connections.
  if (b->State() != RpcBinding::Unusable) {
    // Other connections still carry the binding, so only calls waiting for an answer on this one
    // fail.
    if (b->ipsConnected_.load() > 0) {
      RpcWorkArea* pending = b->RetrieveAllPendingCallWA(this);
      for (RpcWorkArea* w = pending; w != nullptr;) {
        RpcWorkArea* next = w->callNext_;
        QORV_ASSERT(w->isReply_ == 0);
        RpcBinding::CallAllCBs(w, err);
        w = next;
      }
    } else {
      // No connected slot is left. The binding takes the most advanced state among its slots,
      // authenticating before connecting, and is closed only if there is neither.
      b->DeInit();
      bool authenticating = false;
      bool connecting = false;
      for (int i = 0; i < b->NumIps(); ++i) {
        authenticating = authenticating || b->Slot(i).connectState_ == RpcBinding::Authenticating;
        connecting = connecting || b->Slot(i).connectState_ == RpcBinding::Connecting;
      }
      if (authenticating) {
        b->SetState(RpcBinding::Authenticating);
      } else if (connecting) {
        b->SetState(RpcBinding::Connecting);
        // Frames waiting for a connection go back to the connect-wait list, in order and in
        // front of it; calls leave the outstanding table until they are restarted.
        if (b->xmitHead_ != nullptr) {
          for (RpcWorkArea* w = b->xmitHead_; w != nullptr; w = w->next_) {
            // ConnectToPeer saves the call again at the restart, and an area still in the table
            // would then be linked twice.
            if (!w->isReply_) b->RemoveCallWA(w);
            w->state_ = RpcWorkArea::WaitingToXmit;
          }
          // With x1 and x2 in the transmit queue and c1 waiting, the list becomes x1, x2, c1. If
          // nothing was waiting, the tail has to move to x2.
          b->xmitTail_->next_ = b->chead_;
          if (b->chead_ == nullptr) b->ctail_ = b->xmitTail_;
          b->chead_ = b->xmitHead_;
          b->xmitHead_ = b->xmitTail_ = nullptr;
        }
        CompleteList(b->RetrieveAllPendingCallWA(this), err, true);
      } else {
        b->SetState(RpcBinding::Failed);
        b->CloseBinding(err, lockTaken);
      }
    }
  }

  // 8. Pipe and the bulk-data reader.
  if (pipeFd_[0] != 0 || pipeFd_[1] != 0) ClosePipes();
  // Completed last, when the socket and the pipe are gone and the binding's state is settled,
  // because the callback may reuse the buffers or issue new calls.
  if (reader != nullptr) RpcBinding::CallAllCBs(reader, err);
}

// Fails the binding's outstanding work with err and leaves it ready to connect again, except for
// an anonymous one, which becomes unusable. An unusable binding is left as it is.
void RpcBinding::CloseBinding(int err, bool lockTaken) {
  if (State() == Unusable) return;
  RpcServer* rs = Server();
  if (rs != nullptr && rs->TraceAbove(2)) RpcTrace("Closing binding, e:%d\n", epoch_);
  handshake_ = false;
  // No longer matches the epoch held by a queued ProcessConnectedCB, which then restarts nothing.
  epoch_ = 1;
  SetState(err != 0 ? Failed : Disconnect);
  if (IsAnon()) SetUnusable(lockTaken);
  // The table and both queues are emptied before the first completion, so a callback that issues
  // new work cannot disturb the chains being walked.
  RpcWorkArea* calls = RetrieveAllCallWA();
  RpcWorkArea* xmit = xmitHead_;
  RpcWorkArea* waiting = chead_;
  xmitHead_ = xmitTail_ = nullptr;
  chead_ = ctail_ = nullptr;
  // Replies of the transmit queue; its calls are completed from the outstanding table.
  while (xmit != nullptr) {
    RpcWorkArea* next = xmit->next_;
    // Calls in the transmit queue are also in the outstanding table and end with that chain.
    // Completing them here too would finish them twice.
    if (xmit->isReply_) CallAllCBs(xmit, err);
    xmit = next;
  }
  CompleteList(waiting, err, false);
  CompleteList(calls, err, true);
  // From here on the next call starts a fresh connect.
  if (State() == Failed) SetState(Disconnect);
}

void RpcBinding::CloseAllConnections(int err) {
  RpcServer* rs = Server();
  if (rs != nullptr && rs->TraceAbove(0)) {
    uint64_t peer = GetPeer();
    RpcTrace("Closing all connections of %d.%d.%d.%d:%d with err %d\n",
             QORV_IP4(static_cast<uint32_t>(peer >> 32)), static_cast<int>(peer & 0xFFFF), err);
  }
  for (int i = 0; i < NumIps(); ++i) {
    Connection& c = Slot(i);
    // A slot whose connect failed has no socket but is not in Disconnect either, so it is closed
    // as well.
    if (c.sock_ >= 0 || c.connectState_ != Disconnect) c.CloseConnection(err, false);
  }
}

namespace {

// Closes and blacklists the first not yet blacklisted slot with address host in one chain;
// true when one was found. The chain may change under the close, so callers start again.
template <typename NextFn>
bool RemoveOne(RpcBindingConnection* head, uint32_t host, NextFn next) {
  for (RpcBindingConnection* c = head; c != nullptr; c = next(c)) {
    // The in-process binding to this host has no connections to remove.
    if (c->ip_.load(std::memory_order_relaxed) != host ||
        c->connectState_ == RpcBinding::BlackList ||
        c->binding_->State() == RpcBinding::Local) {
      continue;
    }
    c->CloseConnection(kErrAllRemoved, true);
    // Set after the close, because CloseConnection must still see Connected to lower the count. It
    // also ends the repeated search, which passes over blacklisted slots.
    c->connectState_ = RpcBinding::BlackList;
    return true;
  }
  return false;
}

// Searches both connection tables under the lock. A slot reached through the first is already
// blacklisted when the second is searched. The result is 0 if at least one slot was closed and 2
// if none matched, delivered after the lock is released.
void RemoveConnCB(void* arg, int) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  RpcBindingInstance* rbi = RpcBinding::GetInstance(wa->iid_, wa->serverId_);
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(rbi->wkBindingMtx);
    for (auto& head : rbi->wellKnownConnections_) {
      while (RemoveOne(head, wa->hostIp, [](RpcBindingConnection* c) { return c->wkNext_; })) {
        found = true;
      }
    }
    for (auto& head : rbi->allConnections_) {
      while (RemoveOne(head, wa->hostIp, [](RpcBindingConnection* c) { return c->hnext_; })) {
        found = true;
      }
    }
  }
  RpcBinding::CallAllCBs(wa, found ? 0 : 2);
}

}  // namespace

// The callback gets the result of RemoveConnCB on the queue that made this request, and wa must
// stay alive until then.
void RpcBinding::RemoveConnFromBinding(uint32_t host, CallbackFunc* cb, void* cbarg,
                                       RpcWorkArea* wa, int serverId) {
  PostAdminWalk(host, RemoveConnCB, cb, cbarg, wa, serverId);
}

// Runs an administrative walk on the server's RPC queue, using a work area that is not a call.
// walk has to complete wa itself.
void RpcBinding::PostAdminWalk(uint32_t host, CallbackFunc* walk, CallbackFunc* cb, void* cbarg,
                               RpcWorkArea* wa, int serverId) {
  wa->hostIp = host;
  wa->doneCB_ = cb;
  wa->cbarg_ = cbarg;
  wa->iid_ = static_cast<uint8_t>(GlobalDispatch::GetMyInstanceId());
  wa->serverId_ = static_cast<uint32_t>(serverId);
  // These flags steer the common completion path. Cleared, they make CallAllCBs skip the parse and
  // keep DoCallAllCBs from unlinking wa from lists it was never on.
  wa->wasRemembered_ = false;
  wa->offload_ = false;
  wa->inDispatchList_ = false;
  wa->isReply_ = false;
  // The caller's queue is saved in srcCpuQid_, which DoCallAllCBs later uses to deliver the
  // callback there.
  g_Dispatch.SaveCpuQidAndExecuteAt(static_cast<uint16_t>(GlobalDispatch::GetRPCQid(serverId)),
                                    &wa->srcCpuQid_, walk, wa, 0, 0, &wa->globalWA);
}

}  // namespace qorv::fs
