// Listing and looking up, as a user's NFS client does it: libnfs's nfs-ls of a directory (one
// run of the program per iteration: its MNT, then READDIRPLUS pages to the end), and
// nfs_stat64 of every file of the directory through one mounted libnfs context (LOOKUP and
// GETATTR per file). The directory is QORV_NS_URL (a libnfs URL naming it, with the server's
// ports) and holds QORV_NS_COUNT files "f0000" ... (default 2000); bench/nfs_compare.sh runs
// this binary inside the namespace of each server it starts, tetherd and the reference
// server, in the same run, over the same tree.
//
// Needs root (reserved source ports).
#include <benchmark/benchmark.h>
#include <nfsc/libnfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Url() {
  const char* v = getenv("QORV_NS_URL");
  return v != nullptr ? v : "";
}

int Count() {
  const char* v = getenv("QORV_NS_COUNT");
  return v != nullptr ? atoi(v) : 2000;
}

// One nfs-ls of the directory, its output thrown away; its exit status.
int NfsLs(const std::string& url) {
  const pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    execl("/usr/bin/nfs-ls", "nfs-ls", url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_NfsLs(benchmark::State& state) {
  const std::string url = Url();
  if (url.empty()) {
    state.SkipWithError("QORV_NS_URL not set");
    return;
  }
  for (auto _ : state) {
    if (NfsLs(url) != 0) {
      state.SkipWithError("nfs-ls failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * Count());
}
BENCHMARK(BM_NfsLs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stat64All(benchmark::State& state) {
  const std::string url = Url();
  nfs_context* nfs = nfs_init_context();
  nfs_url* u = nfs != nullptr ? nfs_parse_url_full(nfs, url.c_str()) : nullptr;
  if (u == nullptr || nfs_mount(nfs, u->server, u->path) != 0) {
    state.SkipWithError(nfs != nullptr ? nfs_get_error(nfs) : "no libnfs context");
    if (u != nullptr) nfs_destroy_url(u);
    if (nfs != nullptr) nfs_destroy_context(nfs);
    return;
  }
  const std::string dir = u->file != nullptr ? u->file : "";
  const int n = Count();
  for (auto _ : state) {
    for (int k = 0; k < n; ++k) {
      char path[4096];
      snprintf(path, sizeof path, "%s/f%04d", dir.c_str(), k);
      struct nfs_stat_64 st;
      if (nfs_stat64(nfs, path, &st) != 0) {
        state.SkipWithError(nfs_get_error(nfs));
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  nfs_destroy_url(u);
  nfs_destroy_context(nfs);
}
BENCHMARK(BM_Stat64All)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
