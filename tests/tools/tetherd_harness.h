// Test tools: tetherd as a user runs it, inside a private network namespace (lo up) with a
// private /run and a port mapper of its own: an install directory with its configuration and
// the built regport, the program started (detached or with -d), its pid file, logs and port-
// mapper registrations.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "sim/sim_cluster.h"

namespace qorv::fs::test {

// True when this process sees only the loopback interface: a private network namespace.
bool OnlyLoopback();

// A private mount namespace with a tmpfs on /run, so that rpcbind's socket and state files
// never meet the host's, and a sysfs of the network namespace on /sys. False with *error on
// failure.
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
  // (not written when empty), and a host identity (hostname "tetherd.test", hostid
  // 5151000000000001).
  TestInstall(const std::string& regportPath, const std::string& sharewayConf,
             const std::string& clustersConf);
  ~TestInstall();

  const std::string& Home() const { return home_; }
  std::string Path(const std::string& rel) const { return home_ + "/" + rel; }
  std::string Read(const std::string& rel) const;
  void Write(const std::string& rel, const std::string& text) const;
  // conf/exports, one export a line ("/qorv/<cluster> 127.0.0.1(rw)").
  void WriteExports(const std::string& text) const { Write("conf/exports", text); }
  // conf/qorv-clusters.conf, one cluster a line (SimCluster::ClusterConfLine).
  void WriteClusterConf(const std::string& text) const { Write("conf/qorv-clusters.conf", text); }
  // The host identity files: hostname, and hostid in the form hostuuid prints (16 lower-case
  // hexadecimal digits and a line end).
  void WriteHostIdentity(const std::string& hostname, uint64_t hostid) const;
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

// tetherd in front of the simulated cluster, as end-to-end tests meet it: inside a private
// network namespace (OnlyLoopback), a private /run with its own rpcbind, the peers running in
// this process, an install directory whose configuration, exports, cluster file and host
// identity name them, and tetherd started in the foreground ("-d": the monitor is this
// process's child, the server the monitor's).
struct GatewayOptions {
  std::string tetherdPath;
  std::string regportPath;
  std::string sharewayConf = "loglevel debug\n";
  // Empty: one read-write export of the simulated cluster for 127.0.0.1, reserved ports or not.
  std::string exports;
  std::string hostname = "gw.sim.test";
  uint64_t hostid = 0x5151000000001234ull;
  // QORV_TEST_TIME_PERCENT for tetherd (1 to 100), 0 for none: shortens its waits.
  int timePercent = 0;
  sim::SimOptions cluster;
  // Options after "-d" on tetherd's command line.
  std::vector<std::string> extraArgs;
  // Commands (argument vectors) run in the namespace before tetherd starts, such as the
  // network devices a test wants it to see.
  std::vector<std::vector<std::string>> netSetup;
  // Runs once the peers are up and the install is written, before tetherd starts (under no
  // lock): for the replies and files a test wants from the first call on.
  std::function<void(sim::SimCluster&, TestInstall&)> beforeStart;
};

class GatewayRun {
 public:
  explicit GatewayRun(GatewayOptions options);
  // Stops whatever still runs.
  ~GatewayRun();
  GatewayRun(const GatewayRun&) = delete;
  GatewayRun& operator=(const GatewayRun&) = delete;

  // Everything up to a server that serves NFS; false with *error naming the step that failed.
  bool Start(std::string* error);
  // The trace ring's text, asked from trace control (program 777, "print") on port 9998.
  bool TraceRing(std::string* text, std::string* error);
  // SIGTERM to the server; returns the monitor's exit status (0 when the server exited 0), or
  // -2 when it did not end in time (both are then killed). The peers and rpcbind keep running.
  int StopTetherd();
  // StopTetherd, then the peers and rpcbind; returns StopTetherd's result.
  int Stop();

  sim::SimCluster& Cluster() { return *cluster_; }
  TestInstall& Install() { return *install_; }
  pid_t ServerPid() const { return server_; }
  pid_t MonitorPid() const { return monitor_; }

 private:
  GatewayOptions options_;
  PortMapper rpcbind_;
  std::unique_ptr<sim::SimCluster> cluster_;
  std::unique_ptr<TestInstall> install_;
  pid_t monitor_ = -1;
  pid_t server_ = -1;
};

}  // namespace qorv::fs::test
