// Test tools: tetherd as a user runs it, inside a private network namespace (lo up) with a
// private /run and a port mapper of its own: an install directory with its configuration and
// the built regport, the program started (detached or with -d), its pid file, logs and port-
// mapper registrations.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace qorv::fs::test {

// True when this process sees only the loopback interface: a private network namespace.
bool OnlyLoopback();

// A private mount namespace with a tmpfs on /run, so that rpcbind's socket and state files
// never meet the host's. False with *error on failure.
bool PrivateRun(std::string* error);

// rpcbind in the foreground, up once 127.0.0.1:111 accepts connections.
class PortMapper {
 public:
  ~PortMapper() { Stop(); }
  bool Start(std::string* error);
  void Stop();

 private:
  pid_t pid_ = -1;
};

using Registration = std::tuple<int, int, std::string, int>;  // program, version, proto, port
// What `rpcinfo -p 127.0.0.1` lists, the port mapper's own entries left out.
std::set<Registration> Registrations();

// Runs argv with fork and execv, standard output and error to outPath; returns the pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& outPath);
// The exit status of a child (-1 when killed by a signal), or -2 when it has not exited within
// timeoutMs.
int WaitExit(pid_t pid, int timeoutMs);
// Whether a process exists.
bool Alive(pid_t pid);

class TestInstall {
 public:
  // A fresh directory with conf/, server/ (regport copied from regportPath), logs/ and pid/,
  // conf/shareway.conf holding sharewayConf and conf/qorv-clusters.conf holding clustersConf
  // (not written when empty).
  TestInstall(const std::string& regportPath, const std::string& sharewayConf,
             const std::string& clustersConf);
  ~TestInstall();

  const std::string& Home() const { return home_; }
  std::string Path(const std::string& rel) const { return home_ + "/" + rel; }
  std::string Read(const std::string& rel) const;
  void Write(const std::string& rel, const std::string& text) const;
  // The server's pid from pid/tetherd.pid once the file holds "<pid>\n" (0 after timeoutMs).
  pid_t WaitForPid(int timeoutMs) const;
  // Waits until the named log holds the text; false after timeoutMs.
  bool WaitForLog(const std::string& rel, const std::string& text, int timeoutMs) const;

 private:
  std::string home_;
};

// The cluster line of a cluster without security, for conf/qorv-clusters.conf.
constexpr const char* kPlainClusterConf = "demo.cluster 127.0.0.1:7222\n";

// Waits until something listens on 127.0.0.1:port (TCP); false after timeoutMs.
bool WaitForListener(int port, int timeoutMs);

}  // namespace qorv::fs::test
