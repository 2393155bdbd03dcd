/*
 * Asks an NFS server questions through libnfs in two ways. The probe uses the raw asynchronous
 * client: it connects, queues FSINFO and PATHCONF together, and polls the socket while callbacks
 * copy the answers into one NfsProbe and count down a shared State. Mounting, renaming and
 * removing use the synchronous client instead, through a helper that parses the URL, mounts the
 * export, runs one operation and frees everything. The export list needs no context at all.
 * Failures come back as text, with an empty string for success.
 */
#include "tools/nfs_probe.h"

// clang-format off
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
// clang-format on
#include <poll.h>

#include <chrono>

namespace qorv::fs::test {

namespace {

// What the callbacks share with the function that waits for them. It lives on that function's
// stack, so the context must be destroyed before it goes out of scope.
struct State {
  NfsProbe* out;
  // Replies still awaited; the wait for the two calls ends at zero, whether they succeeded or not.
  int pending = 0;
  bool connected = false;
  bool failed = false;
};

// Keeps the first error only, so a later failure that merely follows from it does not hide the
// cause.
void Fail(State* s, const std::string& what) {
  if (s->out->error.empty()) s->out->error = what;
  s->failed = true;
}

void Connected(rpc_context* rpc, int status, void*, void* priv) {
  auto* s = static_cast<State*>(priv);
  if (status != RPC_STATUS_SUCCESS) {
    Fail(s, std::string("connect: ") + rpc_get_error(rpc));
    return;
  }
  s->connected = true;
}

void FsinfoDone(rpc_context* rpc, int status, void* data, void* priv) {
  auto* s = static_cast<State*>(priv);
  // Counted down before any check, so that a failed call also ends the wait.
  --s->pending;
  if (status != RPC_STATUS_SUCCESS) return Fail(s, std::string("FSINFO: ") + rpc_get_error(rpc));
  auto* res = static_cast<FSINFO3res*>(data);
  if (res->status != NFS3_OK) return Fail(s, "FSINFO: status " + std::to_string(res->status));
  // This arm of the union is valid only after the NFS3_OK test above. Its values are copied
  // because libnfs owns the decoded reply and frees it after the callback.
  const FSINFO3resok& ok = res->FSINFO3res_u.resok;
  NfsProbe* p = s->out;
  p->fsinfoAttrs = ok.obj_attributes.attributes_follow != 0;
  p->rtmax = ok.rtmax;
  p->rtpref = ok.rtpref;
  p->rtmult = ok.rtmult;
  p->wtmax = ok.wtmax;
  p->wtpref = ok.wtpref;
  p->wtmult = ok.wtmult;
  p->dtpref = ok.dtpref;
  p->maxfilesize = ok.maxfilesize;
  p->timeDeltaSec = ok.time_delta.seconds;
  p->timeDeltaNsec = ok.time_delta.nseconds;
  p->properties = ok.properties;
}

void PathconfDone(rpc_context* rpc, int status, void* data, void* priv) {
  auto* s = static_cast<State*>(priv);
  --s->pending;
  if (status != RPC_STATUS_SUCCESS) {
    return Fail(s, std::string("PATHCONF: ") + rpc_get_error(rpc));
  }
  auto* res = static_cast<PATHCONF3res*>(data);
  if (res->status != NFS3_OK) return Fail(s, "PATHCONF: status " + std::to_string(res->status));
  const PATHCONF3resok& ok = res->PATHCONF3res_u.resok;
  NfsProbe* p = s->out;
  p->pathconfAttrs = ok.obj_attributes.attributes_follow != 0;
  p->linkmax = ok.linkmax;
  p->nameMax = ok.name_max;
  p->noTrunc = ok.no_trunc != 0;
  p->chownRestricted = ok.chown_restricted != 0;
  p->caseInsensitive = ok.case_insensitive != 0;
  p->casePreserving = ok.case_preserving != 0;
}

// Services the context until done() or the deadline; false on a time-out or a dead socket.
template <class Done>
bool Service(rpc_context* rpc, std::chrono::steady_clock::time_point deadline, Done done) {
  while (!done()) {
    // Tested after done(), so a condition met in the last round still counts as success. Since
    // poll waits at most 100 ms, the deadline is overrun by about that much at worst.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The descriptor and the wanted events are asked for anew each round: libnfs changes them as
    // it connects and as it has data to send.
    pollfd pfd{rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
    if (poll(&pfd, 1, 100) < 0) return false;
    if (rpc_service(rpc, pfd.revents) < 0) return false;
  }
  return true;
}

}  // namespace

NfsProbe ProbeFsinfoPathconf(int port, const std::vector<uint8_t>& handle, int timeoutMs) {
  NfsProbe probe;
  State s{&probe};
  // One deadline covers both the connection and the answers: with 10000 ms, a connection that
  // takes 3 seconds leaves 7 for the replies.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  rpc_context* rpc = rpc_init_context();
  if (rpc == nullptr) {
    probe.error = "no libnfs context";
    return probe;
  }
  if (rpc_connect_port_async(rpc, "127.0.0.1", port, 100003, 3, Connected, &s) != 0) {
    probe.error = std::string("connect: ") + rpc_get_error(rpc);
  } else if (!Service(rpc, deadline, [&] { return s.connected || s.failed; }) || s.failed) {
    // Fills in a text only when the callback gave none, which is the case for a plain time-out.
    if (probe.error.empty()) probe.error = "connect: no answer";
  } else {
    nfs_fh3 fh;
    fh.data.data_len = static_cast<u_int>(handle.size());
    // The handle's bytes are borrowed, not copied; the cast only satisfies libnfs's type, which
    // has no const.
    fh.data.data_val = const_cast<char*>(reinterpret_cast<const char*>(handle.data()));
    FSINFO3args fa{fh};
    PATHCONF3args pa{fh};
    // Set before queueing, because the callbacks count down from it.
    s.pending = 2;
    if (rpc_nfs3_fsinfo_async(rpc, FsinfoDone, &fa, &s) != 0 ||
        rpc_nfs3_pathconf_async(rpc, PathconfDone, &pa, &s) != 0) {
      probe.error = std::string("queue: ") + rpc_get_error(rpc);
    } else if (!Service(rpc, deadline, [&] { return s.pending == 0; })) {
      if (probe.error.empty()) probe.error = "no answer in time";
    }
  }
  // Runs while probe and s are still alive, since calls left unanswered get their callbacks from
  // here. Those find an error already recorded and do not replace it.
  rpc_destroy_context(rpc);
  return probe;
}

namespace {

// Mounts the export of url and runs fn with the context and the path inside the export. The
// last name of a file URL is the file; a directory URL names the export whole.
template <class Fn>
std::string WithMount(const std::string& url, bool dirUrl, Fn fn) {
  nfs_context* nfs = nfs_init_context();
  if (nfs == nullptr) return "no libnfs context";
  std::string error;
  nfs_url* u =
      dirUrl ? nfs_parse_url_dir(nfs, url.c_str()) : nfs_parse_url_full(nfs, url.c_str());
  if (u == nullptr) {
    error = std::string("url: ") + nfs_get_error(nfs);
  } else if (nfs_mount(nfs, u->server, u->path) != 0) {
    error = std::string("mount: ") + nfs_get_error(nfs);
  } else {
    // A directory URL has no file part, so the operation is given the root of the export.
    error = fn(nfs, u->file != nullptr ? std::string(u->file) : std::string("/"));
  }
  // The URL is null when parsing failed. The error text was copied before this point, as it
  // belongs to the context freed next.
  if (u != nullptr) nfs_destroy_url(u);
  nfs_destroy_context(nfs);
  return error;
}

}  // namespace

std::string NfsMount(const std::string& url) {
  return WithMount(url, true, [](nfs_context*, const std::string&) { return std::string(); });
}

std::string NfsRename(const std::string& url, const std::string& newName) {
  return WithMount(url, false, [&](nfs_context* nfs, const std::string& file) {
    // Keeps everything up to the last slash: "/d/old" with newName "new" gives "/d/new". Without a
    // slash rfind gives npos, npos + 1 is 0, and the new name stands alone.
    const std::string to = file.substr(0, file.rfind('/') + 1) + newName;
    return nfs_rename(nfs, file.c_str(), to.c_str()) == 0
               ? std::string()
               : std::string("rename: ") + nfs_get_error(nfs);
  });
}

std::string NfsRemove(const std::string& url) {
  return WithMount(url, false, [](nfs_context* nfs, const std::string& file) {
    return nfs_unlink(nfs, file.c_str()) == 0 ? std::string()
                                              : std::string("remove: ") + nfs_get_error(nfs);
  });
}

std::vector<std::string> NfsExports(const std::string& server, std::string* error) {
  std::vector<std::string> out;
  struct exportnode* list = mount_getexports(server.c_str());
  if (list == nullptr) {
    *error = "mount_getexports gave no list";
    return out;
  }
  // The paths are copied into strings here, before the list that holds them is freed.
  for (const struct exportnode* e = list; e != nullptr; e = e->ex_next) out.push_back(e->ex_dir);
  mount_free_export_list(list);
  return out;
}

}  // namespace qorv::fs::test
