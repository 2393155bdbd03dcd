/*
 * Turns each call into one blocking libnfs call on a context the object owns, and hands libnfs's
 * own result back unchanged. Mount() has to succeed before the path calls, which resolve their
 * paths inside the mounted export. The text of a failure stays in that context, so Error() should
 * be read before the next call.
 */
#include "nfsd_namespace/libnfs_session.h"

#include <fcntl.h>
#include <nfsc/libnfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

namespace qorv::fs::test {

LibnfsSession::LibnfsSession() : nfs_(nfs_init_context()) {}
LibnfsSession::~LibnfsSession() {
  if (nfs_ != nullptr) nfs_destroy_context(nfs_);
}

int LibnfsSession::Mount(const std::string& url) {
  nfs_url* u = nfs_parse_url_dir(nfs_, url.c_str());
  if (u == nullptr) return -1;
  const int r = nfs_mount(nfs_, u->server, u->path);
  nfs_destroy_url(u);
  return r;
}

int LibnfsSession::Mkdir(const std::string& p) { return nfs_mkdir(nfs_, p.c_str()); }
int LibnfsSession::Rmdir(const std::string& p) { return nfs_rmdir(nfs_, p.c_str()); }
int LibnfsSession::Symlink(const std::string& t, const std::string& p) {
  return nfs_symlink(nfs_, t.c_str(), p.c_str());
}
int LibnfsSession::Readlink(const std::string& p, std::string* target) {
  // The buffer starts zeroed and libnfs is told of one byte less, so the last byte stays 0 and the
  // text is terminated even at 4099 bytes.
  char buf[4100] = {};
  const int r = nfs_readlink(nfs_, p.c_str(), buf, sizeof buf - 1);
  if (r == 0) *target = buf;
  return r;
}
int LibnfsSession::Mknod(const std::string& p, uint32_t mode, uint32_t major, uint32_t minor) {
  return nfs_mknod(nfs_, p.c_str(), static_cast<int>(mode),
                   static_cast<int>(makedev(major, minor)));
}
int LibnfsSession::Creat(const std::string& p, uint32_t mode) {
  // The handle is closed only on success; after a failure there is none to close.
  nfsfh* fh = nullptr;
  const int r = nfs_creat(nfs_, p.c_str(), static_cast<int>(mode), &fh);
  if (r == 0) nfs_close(nfs_, fh);
  return r;
}
int LibnfsSession::Link(const std::string& f, const std::string& t) {
  return nfs_link(nfs_, f.c_str(), t.c_str());
}
int LibnfsSession::Rename(const std::string& f, const std::string& t) {
  return nfs_rename(nfs_, f.c_str(), t.c_str());
}
int LibnfsSession::Unlink(const std::string& p) { return nfs_unlink(nfs_, p.c_str()); }
int LibnfsSession::Stat(const std::string& p, LibnfsStat* out) {
  // Zeroed first, so a failed call does not copy uninitialised memory into out.
  nfs_stat_64 st{};
  const int r = nfs_stat64(nfs_, p.c_str(), &st);
  out->mode = static_cast<uint32_t>(st.nfs_mode);
  out->nlink = static_cast<uint32_t>(st.nfs_nlink);
  out->rdev = st.nfs_rdev;
  return r;
}
int LibnfsSession::Statvfs(const std::string& p, uint64_t* blocks, uint64_t* freeBlocks) {
  struct statvfs v {};
  const int r = nfs_statvfs(nfs_, p.c_str(), &v);
  *blocks = v.f_blocks;
  *freeBlocks = v.f_bfree;
  return r;
}
std::string LibnfsSession::Error() const {
  // A std::string must not be built from a null pointer, hence the empty text.
  const char* e = nfs_get_error(nfs_);
  return e != nullptr ? e : "";
}

}  // namespace qorv::fs::test
