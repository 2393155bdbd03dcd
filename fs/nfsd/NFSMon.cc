#include "fs/nfsd/NFSMon.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "fs/nfsd/NfsTrace.h"

namespace qorv::fs {

namespace {

constexpr int kStopResendSecs = 5;
constexpr int kIdleSleepSecs = 1000;

// Written by the signal handler, read by the loop; signals reach the handler only while the
// loop waits (they are blocked otherwise), so the loop never reads half an event.
volatile sig_atomic_t g_serverPid = 0;
volatile sig_atomic_t g_run = 1;             // cleared once the server has died
volatile sig_atomic_t g_deathStatus = 0;     // its wait status
volatile sig_atomic_t g_stopChild = 0;       // set once a stop was requested
volatile sig_atomic_t g_stopSender = 0;
volatile sig_atomic_t g_stopPending = 0;     // the request is still to be logged

const int kWatched[] = {SIGCHLD, SIGHUP, SIGTERM, SIGINT, SIGQUIT};

void RecordDeath(int status) {
  g_deathStatus = status;
  g_run = 0;
}

// A wait status for what SIGCHLD reported, when the child could not be reaped.
int StatusFromInfo(const siginfo_t* info) {
  if (info->si_code == CLD_EXITED) return (info->si_status & 0xFF) << 8;
  return (info->si_status & 0x7F) | (info->si_code == CLD_DUMPED ? 0x80 : 0);
}

// Waits up to secs seconds with the watched signals let through.
void SleepForSignal(int secs) {
  sigset_t open;
  sigemptyset(&open);
  struct timespec ts = {secs, 0};
  ppoll(nullptr, 0, &ts, &open);
}

time_t MonotonicSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + 1;  // never 0: 0 means no SIGTERM sent yet
}

}  // namespace

void NFSMon::SigHandler(int signum, siginfo_t* info, void*) {
  const int savedErrno = errno;
  if (signum == SIGCHLD) {
    if (info->si_pid == g_serverPid && g_run) {
      int status = 0;
      const pid_t r = waitpid(info->si_pid, &status, WNOHANG);
      RecordDeath(r == info->si_pid ? status : StatusFromInfo(info));
    }
  } else if (signum == SIGINT && info->si_pid != 0) {
    g_stopSender = info->si_pid;
    g_stopChild = 1;
    g_stopPending = 1;
  }
  errno = savedErrno;
}

void NFSMon::RegisterSignalHandlers() {
  sigset_t block;
  sigemptyset(&block);
  for (int s : kWatched) sigaddset(&block, s);
  sigprocmask(SIG_BLOCK, &block, nullptr);
  struct sigaction sa = {};
  sa.sa_sigaction = SigHandler;
  sa.sa_flags = SA_SIGINFO | SA_NOCLDSTOP;
  sigemptyset(&sa.sa_mask);
  for (int s : kWatched) sigaction(s, &sa, nullptr);
}

int NFSMon::ExitStatusFor(int waitStatus) {
  return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0 ? 0 : 1;
}

int NFSMon::NfsHAMonitor(NFSMonArgs* args) {
  if (args == nullptr) return 1;
  g_serverPid = args->sharewayPid;
  RegisterSignalHandlers();
  return Run(args);
}

int NFSMon::Run(NFSMonArgs* args) {
  signal(SIGPIPE, SIG_IGN);
  NFSD_LOG(Info, "NFS monitor started ... pid=%d", static_cast<int>(getpid()));
  NFSD_LOG(Info, "logrotate enabled: %d", 0);
  time_t lastTerm = 0;
  for (;;) {
    if (g_run) {
      // A server that died before the handler was in place is found here.
      int status = 0;
      if (waitpid(args->sharewayPid, &status, WNOHANG) == args->sharewayPid) RecordDeath(status);
    }
    if (g_stopPending) {
      g_stopPending = 0;
      NFSD_LOG(Info, "Got signal(%d) from: %d, stopping shareway[%d]", SIGINT,
               static_cast<int>(g_stopSender), static_cast<int>(args->sharewayPid));
    }
    if (!g_run) {
      const int status = g_deathStatus;
      int sig = status & 0x7F;
      if (sig == 0x7F) sig = 0;
      const bool core = sig != 0 && (status & 0x80) != 0;
      NFSD_LOG(Info, "shareway[%d] died [signal=%d%s], stopping nfsmon",
               static_cast<int>(args->sharewayPid), sig, core ? ",core dumped" : "");
      NFSD_LOG(Info, "shutting down nfsmon: bringing down configured vIPs");
      if (unlink(args->vipsFilePath) != 0 && errno != ENOENT) {
        NFSD_LOG(Info, "error removing %s, ret=%d, err=%s", args->vipsFilePath, -1,
                 strerror(errno));
      }
      NFSD_LOG(Info, "nfsmon shutdown");
      return ExitStatusFor(status);
    }
    if (g_stopChild) {
      // Other signals may end the wait early; SIGTERM still goes out only every 5 seconds.
      const time_t now = MonotonicSeconds();
      if (lastTerm == 0 || now - lastTerm >= kStopResendSecs) {
        kill(args->sharewayPid, SIGTERM);
        lastTerm = now;
      }
      SleepForSignal(static_cast<int>(kStopResendSecs - (now - lastTerm)));
    } else {
      SleepForSignal(kIdleSleepSecs);
    }
  }
}

}  // namespace qorv::fs
