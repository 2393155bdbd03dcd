/*
 * Runs an external tool to add and remove port-mapper registrations, blocking the caller until the
 * child exits. The public calls build an argument vector through ToolArgv, which reads the global
 * portMapperTool, so SetupPortMapperTool has to run first. RunTool then forks through RunAndWait,
 * logs the command with its wait status and reduces that status to success or failure.
 */
#include "fs/nfsd/PortMapper.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fs/nfsd/NfsTrace.h"

namespace qorv::fs {

PortMapperTool portMapperTool;

namespace {

std::vector<std::string> ToolArgv(std::vector<std::string> words) {
  std::vector<std::string> argv;
  // For the removal of program 100003 version 3, root runs {regportPath, unset, 100003, 3};
  // otherwise the vector is {sudoStr, regport, unset, 100003, 3}.
  if (portMapperTool.useSudo) {
    argv.push_back(portMapperTool.sudoStr);
    argv.push_back("regport");
  } else {
    argv.push_back(portMapperTool.regportPath);
  }
  argv.insert(argv.end(), words.begin(), words.end());
  return argv;
}

bool RunTool(const std::vector<std::string>& argv) {
  const int ret = RunAndWait(argv);
  NFSD_TRACE(Info, 0, "running the cmd %s, ret %d", Joined(argv).c_str(), ret);
  return ret == 0;
}

}  // namespace

void SetupPortMapperTool(const std::string& installDir, bool isRoot) {
  portMapperTool.regportPath = installDir + "/server/regport";
  portMapperTool.useSudo = !isRoot;
  portMapperTool.sudoStr = isRoot ? "" : installDir + "/server/qorvexecute";
}

std::vector<std::string> PmapSetArgv(uint32_t prog, uint32_t vers, uint32_t proto,
                                     uint16_t port) {
  return ToolArgv({"set", std::to_string(prog), std::to_string(vers), std::to_string(proto),
                   std::to_string(port)});
}

std::vector<std::string> PmapUnsetArgv(uint32_t prog, uint32_t vers) {
  return ToolArgv({"unset", std::to_string(prog), std::to_string(vers)});
}

std::string Joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const std::string& w : argv) {
    if (!s.empty()) s += ' ';
    s += w;
  }
  return s;
}

int RunAndWait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow argv's strings. They are gathered before fork because allocating in the
  // child could deadlock on a lock another thread held.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only async-signal-safe calls: the server may have other threads by now.
    sigset_t none;
    // The signal mask survives execv, so a signal blocked here would stay blocked in the tool.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);  // the server ignores it; the program must not
    close_range(3, ~0u, 0);
    execv(args[0], args.data());
    // Reached only when execv fails; the parent then gets wait status 32512 (127 << 8).
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

bool pmap_set_internal(uint32_t prog, uint32_t vers, uint32_t proto, uint16_t port) {
  return RunTool(PmapSetArgv(prog, vers, proto, port));
}

bool pmap_unset_internal(uint32_t prog, uint32_t vers) {
  return RunTool(PmapUnsetArgv(prog, vers));
}

}  // namespace qorv::fs
