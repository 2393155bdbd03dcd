#pragma once
// AcceptedSockets: the sockets an RpcServer accepted, each with the peer address and port that
// accept returned. That address is the only identity of an inbound peer the runtime trusts:
// it is read once, before the socket is registered, so that it can neither be claimed in a
// frame header nor read later from a descriptor that was closed and reused. ONC sockets also
// keep the time they were last read, to find the one idle longest when descriptors run out.
//
// Thread safety: one mutex guards the table. The accept thread adds, the RPC thread reads,
// touches and removes; an entry is removed before its descriptor is closed.
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace qorv::fs {

class AcceptedSockets {
 public:
  struct Peer {
    uint32_t ip = 0;   // IPv4, host order
    uint16_t port = 0;
  };

  // Records an accepted socket; replaces whatever an earlier socket of that number left.
  void Add(int fd, Peer peer, bool onc, uint64_t nowMillis);
  // The peer of fd as accepted; false when fd was not accepted here.
  bool PeerOf(int fd, Peer* peer) const;
  // Whether fd is an accepted ONC socket.
  bool IsOnc(int fd) const;
  // Notes that an ONC socket was read now.
  void Touch(int fd, uint64_t nowMillis);
  void Remove(int fd);
  // The ONC socket read longest ago, except those for which skip(fd) holds; -1 when none.
  template <class Skip>
  int LongestIdleOnc(Skip skip) const {
    std::lock_guard<std::mutex> lock(mtx_);
    int best = -1;
    uint64_t oldest = UINT64_MAX;
    for (const auto& [fd, e] : map_) {
      if (e.onc && e.lastMillis < oldest && !skip(fd)) {
        best = fd;
        oldest = e.lastMillis;
      }
    }
    return best;
  }
  // Accepted ONC sockets still open.
  size_t OncCount() const;

 private:
  struct Entry {
    Peer peer;
    bool onc = false;
    uint64_t lastMillis = 0;
  };
  mutable std::mutex mtx_;
  std::unordered_map<int, Entry> map_;
};

// Once a second at most: true when a line may be written now; *suppressed receives the
// lines held back since the last one. Any thread.
class LineRateLimit {
 public:
  bool Allow(uint64_t nowMillis, uint32_t* suppressed);

 private:
  std::mutex mtx_;
  uint64_t lastMillis_ = 0;
  bool written_ = false;
  uint32_t held_ = 0;
};

}  // namespace qorv::fs
