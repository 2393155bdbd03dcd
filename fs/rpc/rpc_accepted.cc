/*
 * Keeps the table of accepted sockets under one mutex, copying peers out so that no caller holds a
 * reference into the map, and limits trace lines to one a second while counting those held back.
 */
#include "fs/rpc/rpc_accepted.h"

namespace qorv::fs {

void AcceptedSockets::Add(int fd, Peer peer, bool onc, uint64_t nowMillis) {
  std::lock_guard<std::mutex> lock(mtx_);
  map_[fd] = Entry{peer, onc, nowMillis};
}

bool AcceptedSockets::PeerOf(int fd, Peer* peer) const {
  std::lock_guard<std::mutex> lock(mtx_);
  auto it = map_.find(fd);
  if (it == map_.end()) return false;
  *peer = it->second.peer;
  return true;
}

bool AcceptedSockets::IsOnc(int fd) const {
  std::lock_guard<std::mutex> lock(mtx_);
  auto it = map_.find(fd);
  return it != map_.end() && it->second.onc;
}

void AcceptedSockets::Touch(int fd, uint64_t nowMillis) {
  std::lock_guard<std::mutex> lock(mtx_);
  auto it = map_.find(fd);
  if (it != map_.end()) it->second.lastMillis = nowMillis;
}

void AcceptedSockets::Remove(int fd) {
  std::lock_guard<std::mutex> lock(mtx_);
  map_.erase(fd);
}

size_t AcceptedSockets::OncCount() const {
  std::lock_guard<std::mutex> lock(mtx_);
  size_t n = 0;
  for (const auto& [fd, e] : map_) n += e.onc ? 1 : 0;
  return n;
}

bool LineRateLimit::Allow(uint64_t nowMillis, uint32_t* suppressed) {
  std::lock_guard<std::mutex> lock(mtx_);
  // written_ lets the first line through whatever the clock says. After a line at 5000, calls at
  // 5400 and 5999 are held, and one at 6000 passes with *suppressed = 2.
  if (written_ && nowMillis < lastMillis_ + 1000) {
    ++held_;
    return false;
  }
  written_ = true;
  lastMillis_ = nowMillis;
  *suppressed = held_;
  held_ = 0;
  return true;
}

}  // namespace qorv::fs
