// Building blocks shared by the NFS version 3 and MOUNT codecs, on top of libtirpc's XDR
// primitives. Every codec here follows the usual stub-generator contract: one function per
// protocol type, `bool_t codec(XDR*, T*)`, working in the stream's direction (decode, encode or
// free) and returning TRUE on success.
//
// Memory: decoding allocates every variable-length field and list element it does not find
// already present (calloc/malloc, as libtirpc does). Decode into a zero-filled structure and
// release it with XdrRelease whether or not the decode succeeded: a failed decode leaves the
// fields it had filled allocated, and XdrRelease frees exactly those. (A byte or string field
// that already points at storage when decoding is filled in place and must hold maxLen bytes.)
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstdlib>
#include <type_traits>

namespace qorv::fs {

// A 32-bit protocol integer held in a 64-bit field. Encoding a value above 2^32 - 1 fails
// rather than silently sending its low half.
bool_t XdrUint32(XDR* xdrs, u_long* value);

// Variable-length opaque `opaque<maxLen>` as a (length, bytes) pair. On decode, a length above
// maxLen fails, and the bytes are read as the stream delivers them, so a forged length costs no
// more memory than the message carries.
bool_t XdrVarOpaque(XDR* xdrs, char** bytes, u_int* len, u_int maxLen);

// A string `string<maxLen>` held as a NUL-terminated allocation; decoding bounds memory as
// XdrVarOpaque does.
bool_t XdrBoundedString(XDR* xdrs, char** str, u_int maxLen);

// A variable-length array of `int` (`int v<maxLen>`), decoded the same careful way.
bool_t XdrIntArray(XDR* xdrs, int** values, u_int* count, u_int maxLen);

// The empty argument or result (NULL and the bookkeeping procedures): nothing on the wire.
bool_t XdrVoid(XDR* xdrs, void* nothing);

// Enumerations travel as 32-bit signed integers.
template <class E>
bool_t XdrEnum(XDR* xdrs, E* value) {
  static_assert(std::is_enum_v<E> && sizeof(E) == sizeof(enum_t));
  enum_t v = static_cast<enum_t>(*value);
  if (!xdr_enum(xdrs, &v)) return FALSE;
  *value = static_cast<E>(v);
  return TRUE;
}

// The optional-data chain of a linked list (a boolean before each element, FALSE after the
// last), walked iteratively so that a long list cannot exhaust the stack. `body` codes one
// element's own fields; `next` names the link member.
template <class Node>
bool_t XdrChain(XDR* xdrs, Node** head, bool_t (*body)(XDR*, Node*), Node* Node::*next) {
  static_assert(std::is_trivial_v<Node>);
  switch (xdrs->x_op) {
    case XDR_ENCODE: {
      for (Node* n = *head;; n = n->*next) {
        bool_t more = n != nullptr;
        if (!xdr_bool(xdrs, &more)) return FALSE;
        if (!more) return TRUE;
        if (!body(xdrs, n)) return FALSE;
      }
    }
    case XDR_DECODE: {
      Node** link = head;
      for (;;) {
        bool_t more = FALSE;
        if (!xdr_bool(xdrs, &more)) return FALSE;
        if (!more) {
          *link = nullptr;
          return TRUE;
        }
        // Linked before its fields are read, so that a failed decode can still be released.
        Node* n = static_cast<Node*>(calloc(1, sizeof(Node)));
        if (n == nullptr) return FALSE;
        *link = n;
        if (!body(xdrs, n)) return FALSE;
        link = &(n->*next);
      }
    }
    case XDR_FREE: {
      Node* n = *head;
      *head = nullptr;
      while (n != nullptr) {
        Node* following = n->*next;
        body(xdrs, n);
        free(n);
        n = following;
      }
      return TRUE;
    }
  }
  return FALSE;
}

// Frees what a decode allocated inside *obj (not obj itself) and clears those fields.
template <class T>
void XdrRelease(bool_t (*codec)(XDR*, T*), T* obj) {
  XDR x{};
  x.x_op = XDR_FREE;
  codec(&x, obj);
}

}  // namespace qorv::fs
