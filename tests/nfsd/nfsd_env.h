// Test helpers of the NFS server in process: the server as start-up leaves it (queue 3 owned by
// the test thread, the log, the pools, the server object), an install directory with a
// cluster file and an exports file, and an ONC caller that hands datagrams to the intake the
// way MOUNT's UDP socket does.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "fs/nfsd/Exports.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/OncResponse.h"
#include "fs/nfsd/RequestHandles.h"
#include "fs/nfsd/Shareway.h"
#include "nfsd_xdr/trace_capture.h"
#include "tools/onc_client.h"

namespace qorv::fs::test {

constexpr uint32_t kMount = 100005;

// Once per process, on the calling thread, which becomes queue 3 of instance iid: the log, pools
// of `contexts` each and the server object. Later calls change nothing.
inline void ServerInProcess(uint32_t contexts = 8, int iid = 0) {
  static bool done = false;
  if (done) return;
  done = true;
  TestLogPath();
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, iid);
  oncHandles.Init(contexts, true, Shareway::OncAllocCallback, contexts);
  requestHandles.Init(0, true, nullptr, contexts);
  respHandles.Init(0, false, nullptr, contexts);
  shareway_ = Shareway::Create();
  ASSERT_NE(shareway_, nullptr);
}

// An install directory (QORV_HOME points at it while it lives) with conf/qorv-clusters.conf.
class InstallDir {
 public:
  explicit InstallDir(const std::string& clusters) {
    ::mkdir(dir_.Path("conf").c_str(), 0755);
    Write("conf/qorv-clusters.conf", clusters);
    setenv("QORV_HOME", dir_.Path("").c_str(), 1);
  }
  void Write(const std::string& rel, const std::string& text) const {
    std::ofstream(dir_.Path(rel), std::ios::binary | std::ios::trunc) << text;
  }
  std::string Path(const std::string& rel) const { return dir_.Path(rel); }
  std::string Exports() const { return dir_.Path("conf/exports"); }

 private:
  TempDir dir_;
};

// Installs the exports text as start-up does the first time, and as a refresh does later.
// Queue 3.
inline void InstallExports(const InstallDir& home, const std::string& text) {
  home.Write("conf/exports", text);
  if (mountEntries_ == nullptr) {
    SetupExportTable(home.Exports().c_str());
  } else {
    exportsFile_ = home.Exports();
    Shareway::RefreshExports();
  }
}

// Three clusters without security, each with one location-database node.
constexpr const char* kThreeClusters =
    "abc 127.0.0.21:7222\n"
    "c1 127.0.0.22:7222 127.0.0.23;127.0.0.24:5181\n"
    "c2 127.0.0.25:7222\n";

// A caller of the intake over datagrams: the server's socket and the caller's, on 127.0.0.1.
class UdpCaller {
 public:
  UdpCaller() { server_ = Socket(0); }
  ~UdpCaller() {
    if (server_ >= 0) close(server_);
    if (client_ >= 0) close(client_);
  }

  // A datagram socket on 127.0.0.1 (port 0: any); -1 when it cannot be bound.
  static int Socket(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // The caller, on a reserved port (the tests run as root) or on one above 1023.
  sockaddr_in Caller(bool reserved) {
    if (client_ >= 0) close(client_);
    client_ = -1;
    for (int p = reserved ? 1023 : 0; client_ < 0 && p >= (reserved ? 600 : 0); --p) {
      client_ = Socket(static_cast<uint16_t>(p));
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(client_, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
  }

  // Hands the call to the intake as if it had come from `from`; the reply datagram, or
  // nothing when none came.
  Bytes Call(Bytes call, const sockaddr_in& from) {
    Shareway::AllocOncContextAndCall(nullptr, nullptr, call.data(),
                                     static_cast<uint32_t>(call.size()), &from, server_);
    return Reply(0);
  }
  Bytes Reply(int timeoutMs) {
    Bytes b(65536);
    if (client_ < 0) return {};
    pollfd pfd{client_, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) return {};
    const ssize_t n = recv(client_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return b;
  }

  int server() const { return server_; }
  int client() const { return client_; }

 private:
  int server_ = -1;
  int client_ = -1;
};

}  // namespace qorv::fs::test
