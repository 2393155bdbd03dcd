/*
 * Makes one blocking request over a socket that is opened and closed within the call, so calls
 * share nothing. A reply counts only if it is a response frame with this call's id.
 */
#include "sim/sim_call.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "sim/sim_frame.h"

namespace qorv::fs::sim {

int CallOnce(uint32_t ip, uint16_t port, uint32_t program, uint32_t procedure,
             const std::string& request, std::string* reply, int timeoutMs) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  // The limit applies to single socket operations, not to the call as a whole; 1500 ms splits into
  // 1 s and 500000 us.
  timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    close(s);
    return err;
  }
  const uint32_t callId = 1;
  int result = 0;
  if (!WriteAll(s, EncodeFrame(CallHeader(program, procedure, callId, 1), request, ""))) {
    result = errno != 0 ? errno : 104;
  } else {
    FrameReader reader(s);
    Frame f;
    FrameError e;
    // Cleared so that a leftover value cannot pass for a timeout: after a plain end of stream the
    // result is 104, not 110.
    errno = 0;
    if (!reader.Next(&f, &e)) {
      result = e != FrameError::kNone ? 71 : (errno == EAGAIN || errno == EWOULDBLOCK ? 110 : 104);
    } else if (f.hdr.request() || f.hdr.callid() != callId) {
      result = 71;
    } else if (ProgramOf(f.hdr) == 1) {
      result = 38;
    } else {
      *reply = f.msg;
    }
  }
  close(s);
  return result;
}

}  // namespace qorv::fs::sim
