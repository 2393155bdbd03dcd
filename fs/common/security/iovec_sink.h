#pragma once
// The output end of the cipher filters: writes ciphertext or plaintext straight into a
// caller's list of I/O vectors, so no staging copy is made.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include <crypto++/simple.h>

namespace qorv::fs {

// One sink per cipher call, created on the heap and owned (and destroyed) by the filter it
// is attached to. The vectors are the caller's; the sink only writes into their memory.
class IOVecSink : public CryptoPP::Bufferless<CryptoPP::Sink> {
 public:
  static constexpr size_t kMaxTagSize = 16;

  // Output goes to iov[startIov] at startOffset and on through the array. expectedOutLen is
  // the total the filter will deliver (ciphertext plus tag) when hasTag, else unused.
  IOVecSink(const struct iovec* iov, uint32_t iovLen, uint32_t startIov, uint32_t startOffset,
            int32_t expectedOutLen, bool hasTag, size_t tagSize);
  ~IOVecSink() override;

  IOVecSink(const IOVecSink&) = delete;
  IOVecSink& operator=(const IOVecSink&) = delete;

  // Hands the filter the free space of the current vector; a tag that would not fit there
  // goes to a 16-byte bounce buffer instead, which Put2 then splits over the vectors.
  CryptoPP::byte* CreatePutSpace(size_t& size) override;
  // Takes all length bytes (returns 0); copies only when begin is not already in place.
  size_t Put2(const CryptoPP::byte* begin, size_t length, int messageEnd, bool blocking) override;

  int32_t GetTotalBytes() const { return totalBytes_; }
  // True when the filter delivered more than the vectors hold; the call must fail.
  bool Overflowed() const { return overflowed_; }

 private:
  size_t RoomInCurrent() const;
  // Moves past full (or empty) vectors; false when none with room is left.
  bool SkipFullVectors();

  const struct iovec* iov_;
  uint32_t iovLen_;
  uint32_t currentIov_;
  uint32_t offsetInIov_;
  CryptoPP::byte tagBuffer[kMaxTagSize];
  int32_t totalBytes_ = 0;
  bool hasTag_;
  bool overflowed_ = false;
  size_t tagSizeInBytes_;
  int32_t expectedOutputInBytes_;
};

}  // namespace qorv::fs
