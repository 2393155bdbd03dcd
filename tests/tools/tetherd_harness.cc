/*
 * Brings up tetherd with everything it talks to, for end-to-end tests, and takes it down again.
 * GatewayRun::Start goes from private mounts and rpcbind to the simulated cluster, the install
 * directory and finally the daemon. Readiness is polled through WaitUntil, by connecting to ports
 * and rereading the pid file and log. Two pids matter: the monitor is a child that can be reaped,
 * while the server's pid comes from a file and can only be signalled and probed. Stop ends tetherd
 * before the peers and rpcbind.
 */
#include "tools/tetherd_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "fs/proto/gtrace.pb.h"
#include "hosttools/run_program.h"
#include "sim/sim_call.h"

namespace qorv::fs::test {

namespace {

using Clock = std::chrono::steady_clock;

// Tests done before the deadline, so even a timeout of 0 checks once. The time done itself takes
// can overrun the limit.
template <class Pred>
bool WaitUntil(int timeoutMs, Pred done) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool CanConnect(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return up;
}

// Callback for nftw; a non-zero result from remove ends the walk.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

// A failed listing counts as not private, so callers refuse to go on. The array ends at an entry
// with index 0.
bool OnlyLoopback() {
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return false;
  bool only = true;
  for (struct if_nameindex* n = names; n->if_index != 0; ++n) {
    if (std::string(n->if_name) != "lo") only = false;
  }
  if_freenameindex(names);
  return only;
}

bool PrivateRun(std::string* error) {
  // The order matters: first a mount namespace of its own, then private propagation, and only then
  // the mounts, which could otherwise spread to the host. The new tmpfs is empty, hence the mkdir.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || mkdir("/run/rpcbind", 0755) != 0) {
    *error = std::string("private /run: ") + strerror(errno);
    return false;
  }
  // A sysfs of this network namespace, so that /sys/class/net shows its own devices; a second
  // run in one process finds it mounted already (EBUSY).
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0 && errno != EBUSY) {
    *error = std::string("private /sys: ") + strerror(errno);
    return false;
  }
  return true;
}

bool PortMapper::Start(std::string* error) {
  pid_ = fork();
  if (pid_ == 0) {
    // With -f rpcbind stays in the foreground, so pid_ is the process that Stop signals and reaps.
    execl("/usr/sbin/rpcbind", "rpcbind", "-f", "-w", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid_ < 0 || !WaitUntil(20000, [] { return CanConnect(111); })) {
    *error = "rpcbind did not come up";
    return false;
  }
  return true;
}

void PortMapper::Stop() {
  // Makes a second Stop harmless and keeps -1 away from kill, where it would address every process
  // the caller may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::set<Registration> Registrations() {
  ProgramResult r = RunProgram({"/usr/sbin/rpcinfo", "-p", "127.0.0.1"});
  std::set<Registration> regs;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    int prog, vers, port;
    char proto[16];
    // The column titles do not parse as numbers and drop out. "100003 3 tcp 2049 nfs" becomes
    // {100003, 3, "tcp", 2049}; 100000 is the port mapper itself.
    if (sscanf(line.c_str(), "%d %d %15s %d", &prog, &vers, proto, &port) == 4 &&
        prog != 100000) {
      regs.insert({prog, vers, proto, port});
    }
  }
  return regs;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& outPath) {
  // Built before fork, so the child makes only system calls before execv. The pointers borrow from
  // argv, and args[0] must be a path since execv does not search PATH.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the parent's exit handlers and buffered output
    // copied by fork.
    _exit(127);
  }
  return pid;
}

// Reaps the child, so only one call per pid can succeed: a later one finds no such child and
// returns -2 after the full timeout.
int WaitExit(pid_t pid, int timeoutMs) {
  int status = 0;
  const bool done = WaitUntil(timeoutMs, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!done) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Signal 0 only probes. A process that has exited but is not yet reaped still counts as alive.
bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

TestInstall::TestInstall(const std::string& regportPath, const std::string& sharewayConf,
                       const std::string& clustersConf) {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/tetherd-home-XXXXXX";
  home_ = mkdtemp(tmpl);
  for (const char* d : {"conf", "server", "logs", "pid"}) mkdir(Path(d).c_str(), 0755);
  Write("conf/shareway.conf", sharewayConf);
  // The identity every start needs; tests that care write their own.
  WriteHostIdentity("tetherd.test", 0x5151000000000001ull);
  if (!clustersConf.empty()) Write("conf/qorv-clusters.conf", clustersConf);
  if (!regportPath.empty()) {
    std::ifstream in(regportPath, std::ios::binary);
    std::ofstream out(Path("server/regport"), std::ios::binary);
    out << in.rdbuf();
    out.close();
    // Copying the bytes does not carry over the execute permission, so it is set here.
    chmod(Path("server/regport").c_str(), 0755);
  }
}

// FTW_DEPTH visits a directory after its contents, so it is empty when removed; FTW_PHYS removes
// links without following them.
TestInstall::~TestInstall() { nftw(home_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

// A missing file reads as an empty string, which lets the waits below poll files not yet created.
std::string TestInstall::Read(const std::string& rel) const {
  std::ifstream in(Path(rel));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void TestInstall::Write(const std::string& rel, const std::string& text) const {
  std::ofstream out(Path(rel));
  out << text;
}

void TestInstall::WriteHostIdentity(const std::string& hostname, uint64_t hostid) const {
  char id[32];
  // Zero-padded: 0x1234 gives "0000000000001234".
  snprintf(id, sizeof id, "%016llx\n", static_cast<unsigned long long>(hostid));
  Write("hostname", hostname + "\n");
  Write("hostid", id);
}

pid_t TestInstall::WaitForPid(int timeoutMs) const {
  pid_t pid = 0;
  WaitUntil(timeoutMs, [&] {
    const std::string text = Read("pid/tetherd.pid");
    // Without the line end the file may be half written, and "12" of "1234\n" would pass for a
    // pid.
    if (text.empty() || text.back() != '\n') return false;
    pid = static_cast<pid_t>(atoi(text.c_str()));
    return pid > 0;
  });
  return pid;
}

bool TestInstall::WaitForLog(const std::string& rel, const std::string& text,
                            int timeoutMs) const {
  // Rereads the whole file each time, so text logged before the call counts too.
  return WaitUntil(timeoutMs, [&] { return Read(rel).find(text) != std::string::npos; });
}

bool WaitForListener(int port, int timeoutMs) {
  return WaitUntil(timeoutMs, [&] { return CanConnect(port); });
}

namespace {
// Limits each wait separately, so the three waits in Start can add up to 60 seconds.
constexpr int kGatewayWaitMs = 20000;
}  // namespace

GatewayRun::GatewayRun(GatewayOptions options) : options_(std::move(options)) {}

GatewayRun::~GatewayRun() { Stop(); }

// A failed step undoes nothing here; the destructor's Stop takes down whatever was started.
bool GatewayRun::Start(std::string* error) {
  if (!OnlyLoopback()) {
    *error = "not in a private network namespace";
    return false;
  }
  if (!PrivateRun(error) || !rpcbind_.Start(error)) return false;
  cluster_ = std::make_unique<sim::SimCluster>(options_.cluster);
  if (!cluster_->Start(error)) return false;
  install_ = std::make_unique<TestInstall>(options_.regportPath, options_.sharewayConf,
                                           cluster_->ClusterConfLine());
  install_->WriteExports(options_.exports.empty()
                             ? "/qorv/" + cluster_->Name() + " 127.0.0.1(rw,insecure)\n"
                             : options_.exports);
  // Replaces the default identity written by the TestInstall constructor.
  install_->WriteHostIdentity(options_.hostname, options_.hostid);
  // Set in this process because Spawn's execv passes on its environment.
  setenv("QORV_HOME", install_->Home().c_str(), 1);
  if (options_.timePercent > 0) {
    setenv("QORV_TEST_TIME_PERCENT", std::to_string(options_.timePercent).c_str(), 1);
  }
  if (options_.beforeStart) options_.beforeStart(*cluster_, *install_);
  for (const std::vector<std::string>& cmd : options_.netSetup) {
    const ProgramResult r = RunProgram(cmd);
    if (r.status != 0) {
      *error = "setting up the namespace failed: " + cmd[0] + " " + r.err;
      return false;
    }
  }
  std::vector<std::string> argv = {options_.tetherdPath, "-d"};
  argv.insert(argv.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  monitor_ = Spawn(argv, install_->Path("console.out"));
  // The child already has its copy from fork; clearing it here keeps the setting from programs
  // started later.
  unsetenv("QORV_TEST_TIME_PERCENT");
  server_ = install_->WaitForPid(kGatewayWaitMs);
  if (server_ <= 0 ||
      !install_->WaitForLog("logs/tetherd.log", "NFS server started", kGatewayWaitMs) ||
      !WaitForListener(2049, kGatewayWaitMs)) {
    *error = "tetherd did not start: " + install_->Read("console.out") +
             install_->Read("logs/tetherd.log");
    return false;
  }
  return true;
}

bool GatewayRun::TraceRing(std::string* text, std::string* error) {
  GTraceRequest req;
  req.set_reqtype(print);
  req.set_size(2048);  // KiB: the whole ring
  std::string reply;
  // (127u << 24) | 1 is 0x7f000001, that is 127.0.0.1.
  const int rc = sim::CallOnce((127u << 24) | 1, 9998, 777, GTraceProc, req.SerializeAsString(),
                               &reply);
  // An error text of "trace control: 0" means the call succeeded but its reply did not parse.
  GTraceResponse r;
  if (rc != 0 || !r.ParseFromString(reply)) {
    *error = "trace control: " + std::to_string(rc);
    return false;
  }
  if (r.status() != 0) {
    *error = "trace control status " + std::to_string(r.status());
    return false;
  }
  *text = r.tracedata();
  return true;
}

int GatewayRun::StopTetherd() {
  if (monitor_ <= 0) return -2;
  // Only ever signal the pids started here: a pid of 0 or below would reach other processes.
  if (Alive(server_)) kill(server_, SIGTERM);
  // Only the server got SIGTERM; the monitor is expected to end after it, and its exit status is
  // the result.
  int status = WaitExit(monitor_, kGatewayWaitMs);
  if (status == -2) {
    // Neither ended in time: leave nothing behind.
    if (Alive(server_)) kill(server_, SIGKILL);
    kill(monitor_, SIGKILL);
    // Reaps the killed monitor; status stays -2, so the caller still learns of the time-out.
    WaitExit(monitor_, kGatewayWaitMs);
  }
  // The server is not a child of this process, so it cannot be waited for, only probed until its
  // pid is gone.
  WaitUntil(kGatewayWaitMs, [&] { return !Alive(server_); });
  monitor_ = -1;
  server_ = -1;
  return status;
}

// Also works after a partial Start or an earlier Stop; with no monitor running the result is -2.
int GatewayRun::Stop() {
  const int status = StopTetherd();
  if (cluster_) cluster_->Stop();
  rpcbind_.Stop();
  return status;
}

}  // namespace qorv::fs::test
