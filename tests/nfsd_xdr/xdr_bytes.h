// Test helpers: hex text to bytes, and one-call encode and decode through a memory stream.
#pragma once

#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/nfsd/xdr/xdr_helpers.h"
#include "tools/hex.h"

namespace qorv::fs::test {

inline Bytes Hex(const std::string& text) { return HexBytes(text); }
inline std::string ToHex(const Bytes& b) { return HexText(b); }

// Encodes *obj; an empty result with ok == false when the codec refuses.
template <class T>
Bytes Encode(bool_t (*codec)(XDR*, T*), T* obj, bool* ok = nullptr) {
  Bytes buf(1 << 20);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(buf.data()), buf.size(), XDR_ENCODE);
  bool good = codec(&x, obj);
  buf.resize(good ? xdr_getpos(&x) : 0);
  xdr_destroy(&x);
  if (ok != nullptr) *ok = good;
  return buf;
}

// Decodes bytes into *obj (which must be zero-filled); *used gets the bytes consumed.
template <class T>
bool Decode(bool_t (*codec)(XDR*, T*), const Bytes& bytes, T* obj, u_int* used = nullptr) {
  XDR x;
  xdrmem_create(&x, const_cast<char*>(reinterpret_cast<const char*>(bytes.data())),
                static_cast<u_int>(bytes.size()), XDR_DECODE);
  bool good = codec(&x, obj);
  if (used != nullptr) *used = xdr_getpos(&x);
  xdr_destroy(&x);
  return good;
}

// Decodes bytes into a zero-filled T, expects every byte used and the value to encode to the
// same bytes again, and releases what the decode allocated.
template <class T>
void ExpectDecodesBack(bool_t (*codec)(XDR*, T*), const Bytes& bytes) {
  T back{};
  u_int used = 0;
  EXPECT_TRUE(Decode(codec, bytes, &back, &used));
  EXPECT_EQ(used, bytes.size());
  EXPECT_EQ(ToHex(Encode(codec, &back)), ToHex(bytes));
  XdrRelease(codec, &back);
}

}  // namespace qorv::fs::test
