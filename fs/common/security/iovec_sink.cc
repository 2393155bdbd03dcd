/*
 * Keeps a write position in the caller's vectors while a Crypto++ filter pushes its output in. The
 * filter may ask CreatePutSpace for memory, fill it and pass the same pointer to Put2, which then
 * only advances the position; data from elsewhere is copied and split at vector ends.
 */
#include "fs/common/security/iovec_sink.h"

#include <algorithm>
#include <cstring>

#include "fs/common/security/secure_wipe.h"

namespace qorv::fs {

IOVecSink::IOVecSink(const struct iovec* iov, uint32_t iovLen, uint32_t startIov,
                     uint32_t startOffset, int32_t expectedOutLen, bool hasTag, size_t tagSize)
    : iov_(iov),
      iovLen_(iovLen),
      currentIov_(startIov),
      offsetInIov_(startOffset),
      tagBuffer{},
      hasTag_(hasTag),
      tagSizeInBytes_(hasTag ? std::min(tagSize, kMaxTagSize) : 0),
      expectedOutputInBytes_(hasTag ? expectedOutLen : 0) {}

IOVecSink::~IOVecSink() { SecureWipe(tagBuffer, sizeof(tagBuffer)); }

size_t IOVecSink::RoomInCurrent() const {
  if (currentIov_ >= iovLen_) return 0;
  return iov_[currentIov_].iov_len - offsetInIov_;
}

bool IOVecSink::SkipFullVectors() {
  while (currentIov_ < iovLen_ && offsetInIov_ >= iov_[currentIov_].iov_len) {
    ++currentIov_;
    offsetInIov_ = 0;
  }
  return currentIov_ < iovLen_;
}

CryptoPP::byte* IOVecSink::CreatePutSpace(size_t& size) {
  const bool haveRoom = SkipFullVectors();
  const size_t room = RoomInCurrent();
  // Applies once no more than a tag is still due. With 16 bytes due, 16 asked for and 5 free here,
  // the filter gets tagBuffer, and Put2 later copies 5 bytes here and 11 into the vectors after
  // it.
  if (hasTag_ &&
      static_cast<size_t>(expectedOutputInBytes_ - totalBytes_) <= tagSizeInBytes_ &&
      room < size) {
    size = std::min(size, tagSizeInBytes_);
    return tagBuffer;
  }
  if (!haveRoom) {
    size = 0;
    return nullptr;
  }
  size = std::min(size, room);
  return static_cast<CryptoPP::byte*>(iov_[currentIov_].iov_base) + offsetInIov_;
}

size_t IOVecSink::Put2(const CryptoPP::byte* begin, size_t length, int /*messageEnd*/,
                       bool /*blocking*/) {
  while (length > 0) {
    if (!SkipFullVectors()) {
      // The callers' room checks make this unreachable; never write past the vectors.
      overflowed_ = true;
      // Returning 0 tells the filter that everything was taken, so overflowed_ is the only trace
      // of the lost bytes.
      return 0;
    }
    const size_t n = std::min(length, RoomInCurrent());
    CryptoPP::byte* at = static_cast<CryptoPP::byte*>(iov_[currentIov_].iov_base) + offsetInIov_;
    if (at != begin) std::memmove(at, begin, n);
    offsetInIov_ += static_cast<uint32_t>(n);
    totalBytes_ += static_cast<int32_t>(n);
    begin += n;
    length -= n;
  }
  return 0;
}

}  // namespace qorv::fs
