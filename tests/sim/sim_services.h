// The three cluster services of the simulated cluster, each a table of procedures over the
// shared model: the location database (program 2345), a file server (program 28; one per
// server, answering only for the containers it holds) and the tiering gateway (program 38).
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "fs/proto/fileserver.pb.h"
#include "fs/proto/vesk.pb.h"
#include "sim/sim_model.h"
#include "sim/sim_peer.h"

namespace qorv::fs::sim {

// The plain bytes of a write, decoded and checked against its block descriptions as a file
// server does before it stores anything. False with *why when the data does not add up.
bool DecodeWrite(const WriteFileRequest& q, const std::string& data, std::string* plain,
                 std::string* why);

// What the location database answers beyond the model; under the model's lock.
struct LocationDbBehaviour {
  bool supportField = true;  // registration replies carry istetherdsupported
  std::optional<uint32_t> heartbeatIntervalMs;
  std::optional<uint32_t> cidCacheRefreshSecs;
  std::optional<uint32_t> volCacheRefreshSecs;
  // Commands for the next registration reply and the next heartbeat reply.
  std::deque<vesk::FileServerCommand> registrationCommands;
  std::deque<vesk::FileServerCommand> heartbeatCommands;
  // Changes every container record a reply carries (lookups, failure reports, root lookups):
  // for tests of what the gateway makes of a damaged record. Runs under the model's lock.
  std::function<void(vesk::ContainerInfo*)> editContainer;
  // Changes every root-lookup reply (mirrors, damaged answers). Runs under the model's lock.
  std::function<void(vesk::ContainerRootLookupResponse*)> editRootLookup;
  // Changes every tiering-gateway answer (procedure 260). Runs under the model's lock.
  std::function<void(vesk::VolumeTierGatewayResponse*)> editTierGateway;
};

class LocationDbService : public Service {
 public:
  LocationDbService(Model* model, LocationDbBehaviour* behaviour);

 private:
  void FillContainer(Container& c, vesk::ContainerInfo* out);
  void FillServer(int index, Server* out);
  Model* m_;
  LocationDbBehaviour* b_;
};

// Status codes the file servers answer with (errno values, and the cluster's own two).
enum FsStatus : int {
  kOk = 0,
  kEPERM = 1,
  kENOENT = 2,
  kEIO = 5,
  kEACCES = 13,
  kEEXIST = 17,
  kEXDEV = 18,
  kENODEV = 19,  // the container is not held here (or not as master, for a change)
  kENOTDIR = 20,
  kEISDIR = 21,
  kEINVAL = 22,
  kENAMETOOLONG = 36,
  kENOTEMPTY = 39,
  kENODATA = 61,
  kESTALE = 116,
  kTryAgainLater = 20022,
  kPurged = 20023,
};

// Sets a reply's status and returns it: the last step of every handler.
template <class Rep>
int Done(Rep* r, int status) {
  r->set_status(status);
  return status;
}

class FileServerService : public Service {
 public:
  // index: the server's place in the model's server list.
  FileServerService(Model* model, int index);

 private:
  void AddMetadataProcedures();
  void AddDataProcedures();
  // 0 when this server may serve the container (as master for a change), else kENODEV.
  int Holds(uint32_t cid, bool change) const;
  // The object a call names, when this server may serve it; else null with *status set.
  // REQUIRES: the model's lock.
  Inode* Get(const FidMsg& f, bool change, int* status) const;
  Model* m_;
  int index_;
};

class TierGatewayService : public Service {
 public:
  explicit TierGatewayService(Model* model);
  // Whole-cluster reads travel encrypted when set (the gateway's data key in the reply).
  bool encryptData = false;
  // The transfer status every transfer command is answered with, in place of doing it.
  // Under the model's lock.
  std::optional<int> transferStatus;

 private:
  Model* m_;
};

// The location token of a scan and the access token of a fragment, as the file servers and the
// tiering gateway hand them out. Opaque to their callers.
std::string LocationToken(const Fid& chunk, const std::vector<uint64_t>& purgedIdx);
bool ParseLocationToken(const std::string& token, Fid* chunk, std::vector<uint64_t>* purgedIdx);
std::string AccessToken(const Fid& fragment);

}  // namespace qorv::fs::sim
