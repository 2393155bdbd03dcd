// Test helpers: byte strings written as hex, and parse/serialise through
// the helpers under test.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "fs/proto/proto_util.h"

namespace qorv::fs::testing {

// "08 01 1d 01 00 b9 0b" -> those bytes; spaces are ignored.
inline std::string Bytes(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

template <class Msg>
int Parse(Msg* msg, const std::string& bytes) {
  return ParseFromBuffer(msg, bytes.data(), bytes.size());
}

// The message's encoding, or "" when it cannot be serialised.
template <class Msg>
std::string Encode(const Msg& msg) {
  std::string out(msg.ByteSizeLong() + 16, '\0');
  size_t n = 0;
  if (SerializeToBuffer(msg, out.data(), out.size(), &n) != 0) return "";
  out.resize(n);
  return out;
}

// Parses bytes and writes the message again; "" when either step fails.
// Equal to a hand-written golden, it shows that both forms carry the same
// values.
template <class Msg>
std::string Reencode(const std::string& bytes) {
  Msg msg;
  if (Parse(&msg, bytes) != 0) return "";
  return Encode(msg);
}

}  // namespace qorv::fs::testing
