/*
 * Watches the server process and manages this host's virtual addresses for it. Run starts an RPC
 * service, then loops: it reaps the server if it has died, repeats SIGTERM while a stop is wanted,
 * and sleeps in sigtimedwait. Requests reach HandleNFSMonRequest through that service and bring
 * addresses up or down by running a script; confDevices_ records the ones brought up, under mtx_.
 * When the server ends, DownAllvIPs empties that list before Run returns. The signals must be
 * blocked before the RPC threads start, as NfsHAMonitor does.
 */
#include "fs/nfsd/NFSMon.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fs/common/security/security.h"
#include "fs/nfsd/NfsSecurity.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/PortMapper.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_thr.h"

namespace qorv::fs {

namespace {

namespace vk = ::qorv::fs::vesk;

constexpr int kStopResendSecs = 5;
constexpr int kWaitCheckSecs = 5;   // the server is checked at least this often
constexpr size_t kMaxUpName = 11;   // longest device name a take-over accepts
constexpr int kStatusBadRequest = 22;
constexpr int kStatusUnknownWork = 56;

const int kWatched[] = {SIGCHLD, SIGHUP, SIGTERM, SIGINT, SIGQUIT};

NFSMon* g_monitor = nullptr;

sigset_t WatchedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kWatched) sigaddset(&set, s);
  return set;
}

// The resend interval is measured on a clock that changes to the wall time do not move.
time_t MonotonicSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

struct Quad {
  unsigned a, b, c, d;
};
Quad QuadOf(uint32_t ip) { return {ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF}; }

std::string Dotted(uint32_t ip) {
  const Quad q = QuadOf(ip);
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", q.a, q.b, q.c, q.d);
  return text;
}

// Runs argv[0] with argv (fork and execv) and waits: its exit status, or -1 when it could not
// be started or a signal ended it.
int RunScript(const std::vector<std::string>& argv) {
  const int status = RunAndWait(argv);
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint32_t VipAddress(const vk::VirtualIPInfo& v) { return static_cast<uint32_t>(v.vipinfo().ip()); }
uint32_t VipNetmask(const vk::VirtualIPInfo& v) {
  return static_cast<uint32_t>(v.vipinfo().netmask());
}

}  // namespace

// Accepts 1 to 15 characters from a fixed set, so "eth0:1" passes while "eth0/1" or a name with a
// space does not. ifup and DownvIP check this before the name goes into the script's arguments.
bool ValidDeviceName(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

NFSMonProgram::NFSMonProgram() : RpcProgram(kProgramId) { loopbackOnly_ = true; }

void NFSMonProgram::RequestArrived(RpcBinding* binding, RpcCallContext* ctx,
                                   uint16_t procedureId, uint32_t msgLen, void* msg) {
  NFSMon* mon = NFSMon::Get();
  if (mon == nullptr) {
    RpcThr::RejectCall(binding, ctx);
    return;
  }
  mon->HandleRequest(binding, ctx, procedureId, msgLen, msg);
}

NFSMon* NFSMon::Get() { return g_monitor; }

NFSMon* NFSMon::Install(NFSMonArgs* args) {
  g_monitor = new NFSMon(args);
  return g_monitor;
}

// New threads inherit this mask, so a watched signal stays pending until Run collects it with
// sigtimedwait. SIGPIPE is ignored so that writing to a closed connection returns an error instead
// of ending the process.
void NFSMon::RegisterSignalHandlers() {
  const sigset_t set = WatchedSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int NFSMon::ExitStatusFor(int waitStatus) {
  return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0 ? 0 : 1;
}

int NFSMon::NfsHAMonitor(NFSMonArgs* args) {
  if (args == nullptr) return 1;
  RegisterSignalHandlers();
  return Install(args)->Run();
}

int NFSMon::Run() {
  NFSMonArgs* args = nfsMonArgs_;
  const int ret =
      RpcThr::Initialize(args->port, clusterName.c_str(), 2, nullptr, false, false, 1, false, 0);
  if (ret != args->port) {
    NFSD_LOG(Err, "could not start rpcserver (ret=%d, port=%d): exiting", ret, args->port);
    // The server gets SIGTERM and two seconds first, as this process will not be there to stop it
    // later. _exit skips the stdio flush, hence the fflush. Only the low byte of ret is passed on,
    // so -1 becomes 255.
    kill(args->sharewayPid, SIGTERM);
    sleep(2);
    fflush(stdout);
    _exit(ret & 0xFF);
  }
  RpcThr::ExportProgram(new NFSMonProgram());
  NFSD_LOG(Info, "NFS monitor started ... pid=%d", static_cast<int>(getpid()));
  NFSD_LOG(Info, "logrotate enabled: %d", 0);

  const sigset_t set = WatchedSet();
  bool stopChild = false;
  time_t lastTerm = 0;
  for (;;) {
    int status = 0;
    // WNOHANG makes this a poll at the top of every pass, so a death is noticed even if no SIGCHLD
    // was collected for it.
    if (waitpid(args->sharewayPid, &status, WNOHANG) == args->sharewayPid) {
      // The low seven bits hold the ending signal and 0x80 the core flag: status 0x8B means signal
      // 11 with a core dump, while 0x0100, an exit with code 1, gives signal 0.
      int sig = status & 0x7F;
      if (sig == 0x7F) sig = 0;
      const bool core = sig != 0 && (status & 0x80) != 0;
      NFSD_LOG(Info, "shareway[%d] died [signal=%d%s], stopping nfsmon",
               static_cast<int>(args->sharewayPid), sig, core ? ",core dumped" : "");
      NFSD_LOG(Info, "shutting down nfsmon: bringing down configured vIPs");
      DownAllvIPs();
      if (unlink(args->vipsFilePath) != 0 && errno != ENOENT) {
        NFSD_LOG(Info, "error removing %s, ret=%d, err=%s", args->vipsFilePath, -1,
                 strerror(errno));
      }
      NFSD_LOG(Info, "nfsmon shutdown");
      return ExitStatusFor(status);
    }
    int waitSecs = kWaitCheckSecs;
    if (stopChild) {
      const time_t now = MonotonicSeconds();
      // A lastTerm of 0 means that none was sent yet. With a SIGTERM sent at second 100 and a
      // signal waking the loop at 102, nothing is resent and the next wait is 3 seconds.
      if (lastTerm == 0 || now - lastTerm >= kStopResendSecs) {
        kill(args->sharewayPid, SIGTERM);
        lastTerm = now;
      }
      waitSecs = static_cast<int>(kStopResendSecs - (now - lastTerm));
      if (waitSecs < 1) waitSecs = 1;
    }
    struct timespec ts = {waitSecs, 0};
    siginfo_t info;
    const int sig = sigtimedwait(&set, &info, &ts);
    // SIGCHLD needs nothing more: the server is reaped at the top of the loop. SIGHUP, SIGTERM,
    // SIGQUIT and a SIGINT the kernel raised are ignored.
    if (sig == SIGINT && info.si_pid != 0) {
      NFSD_LOG(Info, "Got signal(%d) from: %d, stopping shareway[%d]", SIGINT,
               static_cast<int>(info.si_pid), static_cast<int>(args->sharewayPid));
      stopChild = true;
    }
  }
}

void NFSMon::HandleRequest(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedure,
                           uint32_t msgLen, const void* msg) {
  if (procedure == NFSMonProc) {
    NFSMonResponse resp;
    const bool authenticated = binding->secure_ != 0 && binding->keyType_ == VobdUtilKey;
    HandleNFSMonRequest(msg, msgLen, authenticated, &resp);
    RpcThr::SendReply(binding, ctx, &resp, 0, nullptr);
    return;
  }
  if (procedure == NFSExportProc) {
    NFSD_LOG(Err, "NFS server does not support proc %u for protocol %u",
             static_cast<unsigned>(procedure), static_cast<unsigned>(nfsMonArgs_->nfsVersion));
  }
  RpcThr::RejectCall(binding, ctx);
}

// Commands run in order, and a failed one does not stop the rest. Addresses that fail are returned
// in failedvips with the status unchanged; an unknown work value sets the status to 56, and later
// commands still run.
void NFSMon::HandleNFSMonRequest(const void* msg, uint32_t msgLen, bool authenticated,
                                 NFSMonResponse* resp) {
  resp->set_status(0);
  NFSMonRequest req;
  if (!req.ParseFromArray(msg, static_cast<int>(msgLen))) {
    resp->set_status(kStatusBadRequest);
    return;
  }
  for (const vk::FileServerCommand& cmd : req.fileservercmds()) {
    switch (cmd.work()) {
      case vk::FileServerCommand_FileServerWork_NO_WORK:
        break;
      case vk::FileServerCommand_FileServerWork_RELINQUISH_ALL_VIRTUAL_IPS:
      case vk::FileServerCommand_FileServerWork_RELINQUISH_ALL_VIPS_REREG:
        // DownAllvIPs locks mtx_ itself, so it is called outside the lock taken in the default
        // branch; a std::mutex cannot be locked twice by one thread.
        DownAllvIPs();
        break;
      default: {
        std::lock_guard<std::mutex> l(mtx_);
        if (cmd.work() == vk::FileServerCommand_FileServerWork_TAKEOVER_VIRTUAL_IP) {
          ifup(cmd, resp);
        } else if (cmd.work() == vk::FileServerCommand_FileServerWork_RELINQUISH_VIRTUAL_IP) {
          ifdown(cmd, resp);
        } else {
          resp->set_status(kStatusUnknownWork);
        }
      }
    }
  }
  if (req.has_serverkey()) {
    if (!authenticated) {
      NFSD_LOG(Warn, "Ignoring serverkey from a caller that did not authenticate");
    } else if (Security::GetSecurityInstance()->SetKey(ServerKey, req.serverkey()) == 0) {
      NFSD_LOG(Info, "Populating key information in keystore");
    }
  }
}

void NFSMon::ifup(const vk::FileServerCommand& cmd, NFSMonResponse* resp) {
  for (const vk::VirtualIPInfo& v : cmd.vipinfo()) {
    const std::string& dev = v.assigneddev().devicename();
    const uint32_t ip = VipAddress(v);
    const Quad q = QuadOf(ip);
    if (dev.size() > kMaxUpName) {
      NFSD_LOG(Info, "Device name %s too long. Rejecting vIP %u.%u.%u.%u", dev.c_str(), q.a, q.b,
               q.c, q.d);
      *resp->add_failedvips() = v;
      continue;
    }
    if (!ValidDeviceName(dev)) {
      NFSD_LOG(Err, "Invalid device name %s. Rejecting vIP %u.%u.%u.%u", dev.c_str(), q.a, q.b,
               q.c, q.d);
      *resp->add_failedvips() = v;
      continue;
    }
    const std::vector<std::string> argv = {nfsMonArgs_->vipScriptPath, "-s", "up", "-d", dev,
                                           "-i", Dotted(ip), "-n", Dotted(VipNetmask(v))};
    const int r = RunScript(argv);
    NFSD_LOG(Info, "Bringing up vIp: cmd=%s, ret=%d", Joined(argv).c_str(), r);
    if (r != 0) {
      *resp->add_failedvips() = v;
      continue;
    }
    // Recorded only after the script returned 0, so DownAllvIPs does not touch an address that
    // failed to come up.
    auto* c = new ConfIps;
    snprintf(c->device, sizeof c->device, "%s", dev.c_str());
    c->vIP = ip;
    confDevices_.push_back(c);
  }
}

// The script runs even for an address that is not in confDevices_. After a failure a listed entry
// stays, so DownAllvIPs tries it again at shutdown.
void NFSMon::ifdown(const vk::FileServerCommand& cmd, NFSMonResponse* resp) {
  for (const vk::VirtualIPInfo& v : cmd.vipinfo()) {
    const std::string& dev = v.assigneddev().devicename();
    if (DownvIP(dev.c_str(), VipAddress(v)) != 0) {
      *resp->add_failedvips() = v;
    } else {
      RemovevIpFromList(dev.c_str(), VipAddress(v));
    }
  }
}

// Returns the script's exit status, or -1 for a bad name or a script that did not exit normally.
// It leaves confDevices_ alone; the callers update the list, with mtx_ held.
int NFSMon::DownvIP(const char* device, uint32_t address) {
  if (!ValidDeviceName(device)) {
    const Quad q = QuadOf(address);
    NFSD_LOG(Err, "Invalid device name %s. Not bringing down vIP %u.%u.%u.%u", device, q.a, q.b,
             q.c, q.d);
    return -1;
  }
  const std::vector<std::string> argv = {nfsMonArgs_->vipScriptPath, "-s", "down", "-d", device,
                                         "-i", Dotted(address)};
  const int r = RunScript(argv);
  NFSD_LOG(Info, "Bringing down vIp: cmd=%s, ret=%d", Joined(argv).c_str(), r);
  return r;
}

// Each entry leaves the list before its script runs and the script's result is not looked at, so
// one failure does not keep the loop from ending.
void NFSMon::DownAllvIPs() {
  std::lock_guard<std::mutex> l(mtx_);
  while (!confDevices_.empty()) {
    ConfIps* c = confDevices_.back();
    confDevices_.pop_back();
    DownvIP(c->device, c->vIP);
    delete c;
  }
}

// The device name must match as well as the address. erase invalidates the iterator, so the search
// ends at the first match.
void NFSMon::RemovevIpFromList(const char* device, uint32_t address) {
  for (auto it = confDevices_.begin(); it != confDevices_.end(); ++it) {
    if ((*it)->vIP == address && strcmp((*it)->device, device) == 0) {
      delete *it;
      confDevices_.erase(it);
      return;
    }
  }
}

// Returns copies, so the caller holds no pointer to an entry that another thread may delete once
// the lock is released.
std::vector<ConfIps> NFSMon::Configured() {
  std::lock_guard<std::mutex> l(mtx_);
  std::vector<ConfIps> out;
  for (const ConfIps* c : confDevices_) out.push_back(*c);
  return out;
}

}  // namespace qorv::fs
