#include "fs/nfsd/xdr/xdr_helpers.h"

#include <algorithm>
#include <cstring>

namespace qorv::fs {
namespace {

// Decoded lengths up to this size are allocated at once; longer ones grow with the data read.
// A multiple of 4, so that only the final piece of a field carries XDR padding.
constexpr u_int kDirectAllocLimit = 64 * 1024;

// Reads len opaque bytes plus their padding into a new allocation of len (+1 for a terminating
// NUL) bytes. Returns null when the stream ends first or memory runs out.
char* ReadOpaque(XDR* xdrs, u_int len, bool terminate) {
  const size_t extra = terminate ? 1 : 0;
  size_t cap = std::min<size_t>(len, kDirectAllocLimit) + extra;
  char* buf = static_cast<char*>(malloc(cap == 0 ? 1 : cap));
  if (buf == nullptr) return nullptr;
  size_t have = 0;
  while (have < len) {
    const size_t piece = std::min<size_t>(len - have, kDirectAllocLimit);
    if (have + piece + extra > cap) {
      cap = std::min<size_t>(static_cast<size_t>(len), 2 * cap) + extra;
      char* grown = static_cast<char*>(realloc(buf, cap));
      if (grown == nullptr) {
        free(buf);
        return nullptr;
      }
      buf = grown;
    }
    if (!xdr_opaque(xdrs, buf + have, static_cast<u_int>(piece))) {
      free(buf);
      return nullptr;
    }
    have += piece;
  }
  if (terminate) buf[len] = '\0';
  return buf;
}

}  // namespace

bool_t XdrUint32(XDR* xdrs, u_long* value) {
  if (xdrs->x_op == XDR_ENCODE && *value > UINT32_MAX) return FALSE;
  return xdr_u_long(xdrs, value);
}

bool_t XdrVarOpaque(XDR* xdrs, char** bytes, u_int* len, u_int maxLen) {
  switch (xdrs->x_op) {
    case XDR_ENCODE:
      if (*len > maxLen || (*len != 0 && *bytes == nullptr)) return FALSE;
      return xdr_bytes(xdrs, bytes, len, maxLen);
    case XDR_DECODE: {
      if (*bytes != nullptr) return xdr_bytes(xdrs, bytes, len, maxLen);  // caller's buffer
      u_int n = 0;
      if (!xdr_u_int(xdrs, &n) || n > maxLen) return FALSE;
      *len = n;
      if (n == 0) return TRUE;
      *bytes = ReadOpaque(xdrs, n, false);
      if (*bytes == nullptr) {
        *len = 0;
        return FALSE;
      }
      return TRUE;
    }
    case XDR_FREE:
      free(*bytes);
      *bytes = nullptr;
      *len = 0;
      return TRUE;
  }
  return FALSE;
}

bool_t XdrBoundedString(XDR* xdrs, char** str, u_int maxLen) {
  switch (xdrs->x_op) {
    case XDR_ENCODE:
      if (*str == nullptr) return FALSE;
      return xdr_string(xdrs, str, maxLen);
    case XDR_DECODE: {
      if (*str != nullptr) return xdr_string(xdrs, str, maxLen);  // caller's buffer
      u_int n = 0;
      if (!xdr_u_int(xdrs, &n) || n > maxLen) return FALSE;
      *str = ReadOpaque(xdrs, n, true);
      return *str != nullptr;
    }
    case XDR_FREE:
      free(*str);
      *str = nullptr;
      return TRUE;
  }
  return FALSE;
}

bool_t XdrIntArray(XDR* xdrs, int** values, u_int* count, u_int maxLen) {
  switch (xdrs->x_op) {
    case XDR_ENCODE: {
      if (*count > maxLen || (*count != 0 && *values == nullptr)) return FALSE;
      if (!xdr_u_int(xdrs, count)) return FALSE;
      for (u_int i = 0; i < *count; ++i) {
        if (!xdr_int(xdrs, &(*values)[i])) return FALSE;
      }
      return TRUE;
    }
    case XDR_DECODE: {
      u_int n = 0;
      if (!xdr_u_int(xdrs, &n) || n > maxLen) return FALSE;
      // Grown as elements arrive rather than sized from the claimed count.
      u_int cap = std::min<u_int>(n, 64);
      int* buf = static_cast<int*>(calloc(cap == 0 ? 1 : cap, sizeof(int)));
      if (buf == nullptr) return FALSE;
      for (u_int i = 0; i < n; ++i) {
        if (i == cap) {
          cap = static_cast<u_int>(std::min<size_t>(n, 2 * static_cast<size_t>(cap)));
          int* grown = static_cast<int*>(realloc(buf, static_cast<size_t>(cap) * sizeof(int)));
          if (grown == nullptr) {
            free(buf);
            return FALSE;
          }
          buf = grown;
        }
        if (!xdr_int(xdrs, &buf[i])) {
          free(buf);
          return FALSE;
        }
      }
      *values = buf;
      *count = n;
      return TRUE;
    }
    case XDR_FREE:
      free(*values);
      *values = nullptr;
      *count = 0;
      return TRUE;
  }
  return FALSE;
}

bool_t XdrVoid(XDR*, void*) { return TRUE; }

}  // namespace qorv::fs
