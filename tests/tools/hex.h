// Test tools: byte strings written as hexadecimal text in tests, and back.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace qorv::fs::test {

using Bytes = std::vector<uint8_t>;

// "00 0a ff" (blanks and line breaks ignored) -> bytes.
inline Bytes HexBytes(const std::string& text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    if (isspace(static_cast<unsigned char>(c))) continue;
    const int v = isdigit(static_cast<unsigned char>(c)) ? c - '0' : (tolower(c) - 'a' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Bytes -> lower-case hexadecimal, a blank after every 4 bytes.
inline std::string HexText(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0 && i % 4 == 0) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

}  // namespace qorv::fs::test
