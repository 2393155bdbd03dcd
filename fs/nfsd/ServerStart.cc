/*
 * Turns one command into a monitor process and an NFS server process, and later takes the server
 * down again. TetherdMain settles configuration, options and security while there is still one
 * process, then forks: the parent goes on in RunMonitor, the child in RunServer. RunServer builds
 * the RPC servers, registers with the port mapper, opens the ports and finally gives its own
 * thread to server 0. A stop arrives as a flag set by the signal handler or as a changed parent
 * pid, and CheckStop polls for both. An exit after registration must first take the registrations
 * back, because port mapper entries outlive the process.
 */
#include "fs/nfsd/ServerStart.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "baseutils/src/cc/install_dir.h"
#include "fs/common/compress/Compression.h"
#include "fs/common/security/security.h"
#include "fs/common/util/build_version.h"
#include "fs/nfsd/HostInfo.h"
#include "fs/nfsd/MountProgram.h"
#include "fs/nfsd/NFSMon.h"
#include "fs/nfsd/NfsSecurity.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/ObjectPools.h"
#include "fs/nfsd/PortMapper.h"
#include "fs/nfsd/Registration.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/StartupOptions.h"
#include "fs/nfsd/TicketRefresh.h"
#include "fs/nfsd/config/Config.h"
#include "fs/rpc/gtrace_program.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/server_services.h"

namespace qorv::fs {

// Slot 0 carries the exported programs and the NFS port, so it is filled even when the configured
// count is 0. Slots past the created count stay null.
RpcServer* rpcServers[4] = {};
Compression* compDecomp_ = nullptr;
uint32_t refreshTimeInterval_ = 0;
// The initial value doubles as the configuration default: RegisterNFSProgram passes it to
// GetIntOption before overwriting it.
uint32_t hbIntervalMilliSec_ = 1000;
bool windowsAceSupport_ = false;
uint32_t use32BitFileId = 1;
bool enableLocalRead = false;
bool enableLocalWrite = false;

int Shareway::numRpcThreads_ = 0;
std::atomic<bool> Shareway::exitSignalRecvd_{false};

namespace {

constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kNfsVersion = 3;
constexpr uint32_t kMinHeartBeatMs = 1000;
constexpr uint32_t kStopCheckMs = 1000;
constexpr const char* kDefaultRamfsDir = "/ramfs/qorv";
constexpr double kDefaultRamfsFraction = 0.1;

pid_t monitorPid = 0;       // the server's parent; the server stops when it is gone
GlobalDispatchWA stopCheckWA;
int compThreads = 0;        // the one clamped worker count of the pool and every RPC server

std::string InstallFile(const char* suffix) { return std::string(InstallDir()) + suffix; }

// Standard input from /dev/null, standard output and error appended to the log file.
bool RedirectStdio(const std::string& logPath) {
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  bool ok = in >= 0 && out >= 0 && dup2(in, 0) >= 0 && dup2(out, 1) >= 0 && dup2(out, 2) >= 0;
  // A descriptor of 0 to 2 is itself a standard stream and must stay open. If descriptor 0 was
  // closed on entry, open returns 0, dup2(0, 0) changes nothing, and closing it here would lose
  // standard input again. The test also skips the -1 of a failed open.
  if (in > 2) close(in);
  if (out > 2) close(out);
  // With stdout on a file, stdio would by default hold text until its buffer fills; line buffering
  // passes on each finished line.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return ok;
}

void DetachFromTerminal() {
  // Text still in the stdio buffers is copied by fork, and both processes could then print it.
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "fork failed: %s\n", strerror(errno));
    exit(1);
  }
  // _exit skips the exit handlers and stdio cleanup, which belong to the child that carries on.
  if (pid > 0) _exit(0);
  umask(022);
  // setsid fails for a process group leader. The child of the fork is not one, so the fork has to
  // come first.
  if (setsid() < 0) {
    fprintf(stderr, "setsid failed: %s\n", strerror(errno));
    exit(1);
  }
  if (chdir("/") != 0) {
    fprintf(stderr, "chdir to / failed: %s\n", strerror(errno));
    exit(1);
  }
}

// Failure only warns, since the server can run without core files. Limits are inherited across
// fork, so one call before the monitor and server split covers both processes.
void LiftCoreLimit() {
  struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
  const int r = setrlimit(RLIMIT_CORE, &rl);
  if (r != 0) {
    fprintf(stderr,
            "WARNING: Failed to do setting for dumping core(%d). Core file will not be "
            "generated\n",
            r);
  }
}

// Parent after the fork: the monitor, until the server has died.
[[noreturn]] void RunMonitor(pid_t server, const StartupOptions& opts, int maxLogSize) {
  // Output is redirected before Log::Init, so a log file that cannot be opened ends the monitor
  // with status 1.
  const std::string log = InstallFile("/logs/nfsmon.log");
  if (!RedirectStdio(log)) exit(1);
  Log::Init("nfsmon", "NFSMON", static_cast<uint8_t>(opts.logLevel), true, log.c_str(),
            maxLogSize);
  enableLocalRead = false;
  enableLocalWrite = false;
  NFSD_LOG(Info, "***** NFS monitor starting: pid=%d, qorv-version: %s *****",
           static_cast<int>(getpid()), getQorvBuildVersion());
  NFSMonArgs args;
  args.sharewayPid = server;
  args.port = opts.monitorPort;
  // snprintf cuts a path that is longer than the field and still terminates it.
  snprintf(args.vipScriptPath, sizeof args.vipScriptPath, "%s",
           InstallFile("/server/dromlet.pl").c_str());
  snprintf(args.vipsFilePath, sizeof args.vipsFilePath, "%s",
           InstallFile("/logs/nfs-vips").c_str());
  args.nfsVersion = NFSVersion3;
  const int status = NFSMon::NfsHAMonitor(&args);
  fflush(stdout);
  exit(status);
}

// Exits after a failure of a step that follows the NFS registration.
[[noreturn]] void FailAfterRegistration(int result) {
  UnRegister();
  // The low 8 bits of a negative result reach the parent; a result without any falls to 1.
  const int status = result & 0xFF;
  // For example, -1 gives 255, while 0 and -256 have no low bits set and give 1, so a failure is
  // not reported as success.
  ExitServer(status != 0 ? status : 1);
}

// Any result below 1 counts as failure and ends the process through FailAfterRegistration, so
// returning means that every port asked for was opened. numRpcThreads_ must be set before the
// call, because it bounds the loop.
void StartListening(const StartupOptions& opts) {
  for (int i = 0; i < Shareway::numRpcThreads_; ++i) {
    // Only server 0 gets the configured management port; the others pass 0.
    const uint16_t port = i == 0 ? opts.mgmtPort : 0;
    const int ret = rpcServers[i]->ListenOn(port, false);
    if (ret < 1) {
      NFSD_TRACE(Fatal, 0, "Could not start rpcServer[%d] (ret=%d, port=%d): exiting", i, ret,
                 static_cast<int>(port));
      FailAfterRegistration(ret);
    }
  }
  const int ret = rpcServers[0]->Listen(opts.nfsPort, true, -1);
  if (ret < 1) {
    NFSD_TRACE(Err, 0, "could not start rpcserver (ret=%d, port=%d): exiting", ret,
               static_cast<int>(opts.nfsPort));
    FailAfterRegistration(ret);
  }
}

// What NFS and MOUNT callers can make the RPC runtime hold follows the ONC front's own bound:
// calls beyond its contexts would only be dropped there.
void BoundOncIntake() {
  // getenv returns null when NFS_HEAPSIZE is unset, so ComputeOncContextCount has to accept a null
  // first argument.
  const uint32_t n = ComputeOncContextCount(getenv("NFS_HEAPSIZE"), PhysicalMemoryBytes()).contexts;
  rpcServers[0]->BoundOncIntake(RpcServer::OncCallBound(n), RpcServer::RecordBufferBound(n));
}

void LogServerStart(int argc, char** argv, const StartupOptions& opts) {
  NFSD_LOG(Info, "***** NFS server starting: pid=%d, qorv-version: %s *****",
           static_cast<int>(getpid()), getQorvBuildVersion());
  if (argc > 1) {
    std::string words;
    for (int i = 1; i < argc; ++i) {
      words += argv[i];
      words += ' ';
    }
    NFSD_LOG(Info, "cmdline options: %s", words.c_str());
  }
  NFSD_LOG(Info, "******* NFS server QORV_HOME=%s, NFS_PORT=%d, NFS_MGMT_PORT=%d, NFSMON_PORT=%d ",
           InstallDir(), static_cast<int>(opts.nfsPort), static_cast<int>(opts.mgmtPort),
           static_cast<int>(opts.monitorPort));
}

// Child after the fork: the NFS server. Never returns.
[[noreturn]] void RunServer(int argc, char** argv, const StartupOptions& opts, int numServers,
                            int maxLogSize) {
  const std::string log = InstallFile("/logs/tetherd.log");
  if (!RedirectStdio(log)) exit(1);
  Log::Init(argv[0], "NFSD", static_cast<uint8_t>(opts.logLevel), true, log.c_str(), maxLogSize);
  enableLocalRead = false;
  enableLocalWrite = false;
  LogServerStart(argc, argv, opts);

  const std::string pidPath = InstallFile("/pid/tetherd.pid");
  const char* what = nullptr;
  int written = 0;
  if (int err = WritePidFile(pidPath.c_str(), static_cast<int>(getpid()), &what, &written);
      err != 0) {
    // WritePidFile sets the step name before its first possible return, so this comparison does
    // not see null.
    if (strcmp(what, "writing") == 0) {
      NFSD_TRACE(Err, 0, "error writing pidfile: %s, err=%s ret=%d", pidPath.c_str(),
                 strerror(err), written);
    } else {
      NFSD_TRACE(Err, 0, "error creating pidfile: %s, err=%s", pidPath.c_str(), strerror(err));
    }
    ExitServer(1);
  }

  // Must be set before the RPC servers are initialised and before RegisterNFSProgram, which hands
  // the same count to the compression pool.
  compThreads = Compression::EffectiveThreadCount(Config::GetIntOption(Config::CompThreads, 3));
  const int minLen = Config::GetIntOption(Config::MinLenForDeserialization, 0);
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, 0);

  // Server 0 is used unconditionally below, so at least one is created: a count of 0 still creates
  // one. The count must not exceed the four slots of rpcServers.
  const int created = numServers > 0 ? numServers : 1;
  for (int i = 0; i < created; ++i) {
    rpcServers[i] = new RpcServer();
    rpcServers[i]->RpcServerInit(i == 0, clusterName.c_str(), false, nullptr, 0, i, nullptr,
                                 static_cast<uint32_t>(minLen), compThreads, false, 0);
  }
  Shareway::numRpcThreads_ = numServers;

  rpcServers[0]->ExportProgram(new GTraceProgram(), GlobalDispatch::CpuQ_FS);
  // False means that the port mapper refused the NFS registration, so there is nothing to take
  // back before exiting.
  if (!RegisterNFSProgram(rpcServers[0], opts.nfsPort)) {
    NFSD_TRACE(Err, 0, "Error registering NFS program");
    ExitServer(1);
  }
  if (!RegisterMountProgram(rpcServers[0], opts.nfsPort, opts.exportsFile.c_str())) {
    // Whatever was registered before the failure goes again.
    UnRegister();
    NFSD_TRACE(Err, 0, "Error registering mount program");
    ExitServer(1);
  }
  // Needs the Shareway object that RegisterNFSProgram has created.
  shareway_->SetSlashQorvClusterId();

  // The handler only raises a flag; CheckStop does the unregistering and the exit, which are not
  // fit for signal context. SA_RESTART is not set, so a blocking system call interrupted by one of
  // these signals can fail with EINTR.
  struct sigaction sa = {};
  sa.sa_sigaction = Shareway::NFSSigHandler;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) sigaction(s, &sa, nullptr);

  StartListening(opts);
  BoundOncIntake();
  nfsMonPort_ = opts.monitorPort;
  if (const int r = RegisterWithVESK(rpcServers[0], opts.nfsPort, opts.sendStats); r != 0) {
    NFSD_TRACE(Err, 0, "could not attach to shared memory (ret=%d): exiting", r);
    FailAfterRegistration(r);
  }
  InitializeGlobalHandle(Config::GetStringOption(Config::RamfsMntDir, kDefaultRamfsDir),
                         Config::GetDoubleOption(Config::RamfsSize, kDefaultRamfsFraction));
  boottime = GetBoottime();
  // The stop check runs on this queue from the first dispatch on.
  g_Dispatch.AddTimed(kStopCheckMs, CheckStop, nullptr, 0, 0, &stopCheckWA);
  // On a secure cluster the user's ticket file is watched, here on this queue too.
  if (Security::GetSecurityInstance()->IsSecurityEnabled(clusterName.c_str())) {
    StartTicketRefreshTimer(compThreads);
  }

  NFSD_LOG(Info, "NFS server starting with %d RpcThreads", numServers);
  // Starts at 1 because server 0 runs on the present thread below. With a count of 2, one thread
  // is created, for server 1; with 1 or less, none is.
  for (int i = 1; i < numServers; ++i) {
    pthread_t tid;
    pthread_create(&tid, nullptr, RunRpcThread, rpcServers[i]);
  }
  NFSD_LOG(Info, "NFS server started ... pid=%d, uid=%u", static_cast<int>(getpid()),
           static_cast<unsigned>(geteuid()));
  rpcServers[0]->Run(true);
  ExitServer(0);  // Run(true) does not return
}

}  // namespace

void Shareway::NFSSigHandler(int signum, siginfo_t*, void*) {
  // Relaxed order is enough because no other data is published through the flag.
  exitSignalRecvd_.store(signum != 0, std::memory_order_relaxed);
}

// Empty and absolute paths come back unchanged, and so does a relative one if the current
// directory cannot be read. Nothing is normalised: "../x" seen from "/a" becomes "/a/../x".
std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

int WritePidFile(const char* path, int pid, const char** what, int* written) {
  *what = "creating";
  *written = 0;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return errno;
  // An older file keeps its mode on open; the pid file is the owner's alone.
  fchmod(fd, 0600);
  char text[32];
  const int n = snprintf(text, sizeof text, "%d\n", pid);
  const ssize_t w = write(fd, text, static_cast<size_t>(n));
  // Taken before close, which may overwrite errno. A short write sets no errno, so EIO stands for
  // it; after a full write the value is not used.
  const int err = w < 0 ? errno : EIO;
  *written = static_cast<int>(w);
  close(fd);
  if (w != n) {
    *what = "writing";
    return err;
  }
  return 0;
}

// The port mapper's answer is kept and returned at the end, so a refusal does not stop the rest
// from being built. Running out of memory for the caches does not return at all: it ends the
// process.
bool RegisterNFSProgram(RpcServer* server, uint16_t port) {
  server->ExportProgram(new NFSProgram(), GlobalDispatch::CpuQ_FS);
  server->ExportProgram(new NFSACLProgram(), GlobalDispatch::CpuQ_FS);
  const bool registered = pmap_set_internal(kNfsProgram, kNfsVersion, kProtoTcp, port);

  shareway_ = Shareway::Create();
  if (shareway_ == nullptr) {
    NFSD_TRACE(Fatal, 0, "out of memory building the NFS server's caches: exiting");
    if (registered) UnRegisterNFSProgram();
    ExitServer(1);
  }

  use32BitFileId = static_cast<uint32_t>(Config::GetIntOption(Config::Use32BitFileId, 1));
  NFSD_TRACE(Info, 0, "Use32BitFileId is %u", use32BitFileId);
  server->ExportProgram(new NFSMgmtProgram(), GlobalDispatch::CpuQ_FS);
  compDecomp_ = new Compression();
  compDecomp_->Initialize(compThreads, 0);
  refreshTimeInterval_ =
      static_cast<uint32_t>(Config::GetIntOption(Config::AutoRefreshExportsTimeInterval, 0));
  NFSD_TRACE(Info, 0, "AutoRefreshExportsTimeInterval is %u", refreshTimeInterval_);
  hbIntervalMilliSec_ = static_cast<uint32_t>(Config::GetIntOption(
      Config::HeartBeatIntervalMilliSec, static_cast<int>(hbIntervalMilliSec_)));
  // A configured 500 is raised to 1000, and so is 0.
  if (hbIntervalMilliSec_ < kMinHeartBeatMs) hbIntervalMilliSec_ = kMinHeartBeatMs;
  NFSD_TRACE(Info, 0, "HeartBeatIntervalMilliSec is %u", hbIntervalMilliSec_);
  windowsAceSupport_ = Config::GetBooleanOption(Config::WindowsAceSupport, 0) != 0;
  NFSD_TRACE(Info, 0, "WindowsAceSupport is %u", windowsAceSupport_ ? 1u : 0u);
  return registered;
}

bool UnRegisterNFSProgram() { return pmap_unset_internal(kNfsProgram, kNfsVersion); }

// Both results are ignored, so one failed removal does not keep the other from being tried.
void UnRegister() {
  UnRegisterMountProgram();
  UnRegisterNFSProgram();
}

void ExitIfStopRequested() {
  const bool signalled = Shareway::ExitRequested();
  // When the monitor dies, the kernel gives the server another parent, so getppid no longer
  // matches. This also catches a monitor that died before the first check.
  if (signalled || getppid() != monitorPid) {
    NFSD_LOG(Info, "exiting: parent not found/signal recvd=%d", signalled ? 1 : 0);
    UnRegister();
    ExitServer(0);
  }
}

void CheckStop(void*, int) {
  ExitIfStopRequested();
  // The timer fires once, so each check has to arm the next. Arming comes last, when stopCheckWA
  // is no longer pending, which lets one static block serve every round.
  g_Dispatch.AddTimed(kStopCheckMs, CheckStop, nullptr, 0, GlobalDispatch::GetDispatchId(),
                      &stopCheckWA);
}

// _exit does not flush stdio, hence the explicit flushes. GT is tested because an exit can come
// before tracing is set up.
void ExitServer(int status) {
  if (GT != nullptr && GT->GetMyGT() != nullptr) GT->GetMyGT()->DumpOnExit();
  fflush(stdout);
  fflush(stderr);
  _exit(status);
}

void TetherdMain(int argc, char** argv) {
  // Detaching changes to "/", so a relative install directory must be fixed first.
  if (const char* env = getenv("QORV_HOME"); env != nullptr && env[0] != '/') {
    setenv("QORV_HOME", AbsolutePath(env).c_str(), 1);
  }
  const std::string home = InstallDir();
  Config::Setup(InstallFile("/conf/shareway.conf").c_str());
  StartupOptions opts;
  // Stored before ParseStartupOptions receives opts, so a level written by that call replaces the
  // configured one.
  opts.logLevel = LogLevelFromText(Config::GetStringOption(Config::LogLevel, "info"));
  bool beyond = false;
  const int numServers = RpcServerCount(Config::GetIntOption(Config::NumRpcThreads, 2), &beyond);
  if (beyond) {
    fprintf(stderr, "NumRpcThreads is beyond limit. Setting it to 1");
    fflush(stderr);
  }

  std::string error;
  switch (ParseStartupOptions(argc, argv, &opts, &error)) {
    case ParseResult::Ok:
      break;
    case ParseResult::Usage:
      fputs(UsageText(argv[0]).c_str(), stdout);
      fflush(stdout);
      exit(1);
    case ParseResult::BadPort:
      fprintf(stderr, "%s\n", error.c_str());
      exit(1);
  }
  SetupPortMapperTool(home, geteuid() == 0);
  if (opts.exportsFile.empty()) opts.exportsFile = InstallFile("/conf/exports");
  // Has to happen before detaching: after chdir("/") a relative name would point somewhere else.
  opts.exportsFile = AbsolutePath(opts.exportsFile);

  // Detaching forks too, so it must precede the recording of monitorPid; otherwise the server
  // would compare against a process that has already left.
  if (opts.detach) DetachFromTerminal();
  // Repeats the mask for a start that does not detach.
  umask(022);
  LiftCoreLimit();
  if (InitNfsSecurity() != 0) {
    fprintf(stderr, "Could not initialize shareway security module exiting...\n");
    exit(255);
  }

  const int maxLogSize = Config::GetIntOption(Config::MaxLogFileSize, 1024);
  // Emptied before the fork so that the monitor and the server do not both write the same buffered
  // text.
  fflush(stdout);
  fflush(stderr);
  // Recorded before the fork so that the server inherits the value. Asking getppid in the child
  // instead could miss a parent that had already died.
  monitorPid = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    fprintf(stderr, "fork failed: %s\n", strerror(errno));
    exit(1);
  }
  // RunMonitor does not return, so only the child goes past this line.
  if (pid > 0) RunMonitor(pid, opts, maxLogSize);
  RunServer(argc, argv, opts, numServers, maxLogSize);
}

}  // namespace qorv::fs
