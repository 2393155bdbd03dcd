// The gateway's side of the libnfs exchange: a small ONC RPC server on 127.0.0.1 that reads
// record-marked calls, keeps a copy of each, decodes the call header with libtirpc and the
// arguments with the gateway's codecs, checks them against libnfs_exchange.h, and answers with
// results encoded by the gateway's codecs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qorv::fs::test {

using Record = std::vector<uint8_t>;

// Decodes one call record (without its record mark) and checks the call header and the
// procedure's arguments against what the exchange's client sends. Returns "" when all match,
// else what differs; *prog and *proc come from the call header.
std::string CheckCall(const Record& record, uint32_t* prog, uint32_t* proc);

class FakeNfsServer {
 public:
  // Listens on an ephemeral port of 127.0.0.1 and serves on a thread of its own.
  FakeNfsServer();
  ~FakeNfsServer();
  FakeNfsServer(const FakeNfsServer&) = delete;
  FakeNfsServer& operator=(const FakeNfsServer&) = delete;

  int port() const { return port_; }  // 0 when the socket could not be set up
  std::vector<Record> Records() const;
  std::vector<std::string> Problems() const;

 private:
  void Serve();
  void Handle(int fd, const Record& record);

  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Record> records_;         // guarded by mu_
  std::vector<std::string> problems_;   // guarded by mu_
};

}  // namespace qorv::fs::test
