#include "fs/proto/proto_util.h"

#include <google/protobuf/message_lite.h>

#include <cerrno>
#include <climits>
#include <cstdint>

namespace qorv::fs {

int PrepareSerialize(const google::protobuf::MessageLite& msg, size_t* size) {
  if (!msg.IsInitialized()) return EINVAL;
  size_t n = msg.ByteSizeLong();
  // The cached sizes are ints; past INT_MAX they are not trustworthy.
  if (n > static_cast<size_t>(INT_MAX)) return E2BIG;
  *size = n;
  return 0;
}

int SerializeWithCachedSize(const google::protobuf::MessageLite& msg, void* buf, size_t cap,
                            size_t* written) {
  size_t n = static_cast<size_t>(msg.GetCachedSize());
  if (n > cap) return ENOSPC;
  uint8_t* start = static_cast<uint8_t*>(buf);
  uint8_t* end = msg.SerializeWithCachedSizesToArray(start);
  *written = static_cast<size_t>(end - start);
  return 0;
}

int SerializeToBuffer(const google::protobuf::MessageLite& msg, void* buf, size_t cap,
                      size_t* written) {
  size_t n = 0;
  if (int err = PrepareSerialize(msg, &n)) return err;
  return SerializeWithCachedSize(msg, buf, cap, written);
}

int ParseFromBuffer(google::protobuf::MessageLite* msg, const void* data, size_t len) {
  if (len > static_cast<size_t>(INT_MAX)) return E2BIG;
  // The partial parse reports malformed bytes without the runtime's own
  // log line; required fields are checked here so the two causes differ.
  if (!msg->ParsePartialFromArray(data, static_cast<int>(len))) return EBADMSG;
  if (!msg->IsInitialized()) return EINVAL;
  return 0;
}

}  // namespace qorv::fs
