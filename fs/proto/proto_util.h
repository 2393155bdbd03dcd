// Serialisation and parsing of generated messages with error codes in
// place of the runtime's silent or fatal paths.
//
// The runtime's cached-size writer does not check required fields, and
// ParseFromArray logs and hides why it failed; these helpers check
// explicitly and return errno-style codes (0 on success).
#pragma once

#include <cstddef>

namespace google::protobuf {
class MessageLite;
}

namespace qorv::fs {

// Computes msg's encoded length into *size and caches the sizes of msg and
// every nested message for SerializeWithCachedSize.
// Returns 0; 22 if a required field is missing at any depth; 7 if the
// message is longer than the runtime can write (INT_MAX bytes).
int PrepareSerialize(const google::protobuf::MessageLite& msg, size_t* size);

// Writes msg into buf[0, cap) using the sizes cached by PrepareSerialize and
// sets *written to the number of bytes written.
// REQUIRES: PrepareSerialize(msg) returned 0 and msg has not changed since.
// Returns 0, or 28 if cap is smaller than the cached size (nothing written).
int SerializeWithCachedSize(const google::protobuf::MessageLite& msg, void* buf, size_t cap,
                            size_t* written);

// PrepareSerialize followed by SerializeWithCachedSize.
int SerializeToBuffer(const google::protobuf::MessageLite& msg, void* buf, size_t cap,
                      size_t* written);

// Replaces msg with the message encoded in exactly data[0, len).
// Returns 0; 74 if the bytes are malformed or the parse stops before the
// end (a zero or end-group tag); 22 if a required field is missing at any
// depth; 7 if len exceeds INT_MAX. On failure msg's contents are
// unspecified and must not be used.
int ParseFromBuffer(google::protobuf::MessageLite* msg, const void* data, size_t len);

}  // namespace qorv::fs
