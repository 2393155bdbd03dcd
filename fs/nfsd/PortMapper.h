// The port-mapper registrations of the server, made by running the regport tool (fork and
// execv with an argument vector, never a shell). As root the tool is run by its path under the
// install directory; otherwise the command prefix program is run with the tool's bare name and
// the same words.
//
// Start-up fills the paths once before other threads exist; the calls block until the tool
// exits and run on queue 3.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qorv::fs {

constexpr uint32_t kProtoTcp = 6;
constexpr uint32_t kProtoUdp = 17;

// Where the tool is and whether the prefix is used (useSudo: the effective uid is not 0).
struct PortMapperTool {
  std::string regportPath;  // "<install dir>/server/regport"
  std::string sudoStr;      // "<install dir>/server/qorvexecute", empty for root
  bool useSudo = false;
};
extern PortMapperTool portMapperTool;

// Fills portMapperTool for the install directory and the effective uid.
void SetupPortMapperTool(const std::string& installDir, bool isRoot);

// The argument vector of a registration ("set", program, version, protocol, port) or of its
// removal ("unset", program, version).
std::vector<std::string> PmapSetArgv(uint32_t prog, uint32_t vers, uint32_t proto, uint16_t port);
std::vector<std::string> PmapUnsetArgv(uint32_t prog, uint32_t vers);

// Runs argv[0] with the vector (fork and execv, no descriptor but 0-2 inherited) and waits for
// it; the wait status, or -1 when it could not run.
int RunAndWait(const std::vector<std::string>& argv);
// The words of argv separated by single spaces, for log lines.
std::string Joined(const std::vector<std::string>& argv);

// Run the tool and return true when it exited with status 0. Each traces INFO
// "running the cmd <words>, ret <status>".
bool pmap_set_internal(uint32_t prog, uint32_t vers, uint32_t proto, uint16_t port);
bool pmap_unset_internal(uint32_t prog, uint32_t vers);

}  // namespace qorv::fs
