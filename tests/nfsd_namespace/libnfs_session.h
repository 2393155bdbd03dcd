// libnfs's own file calls on one mounted export, for tests that must not see libnfs's
// declarations (they clash with the ONC headers of the gateway): each call returns 0 or
// libnfs's negative error, with its text in Error().
#pragma once

#include <cstdint>
#include <string>

struct nfs_context;

namespace qorv::fs::test {

struct LibnfsStat {
  uint32_t mode = 0;  // type bits and permissions, as stat(2) gives them
  uint32_t nlink = 0;
  uint64_t rdev = 0;
};

class LibnfsSession {
 public:
  LibnfsSession();
  ~LibnfsSession();
  LibnfsSession(const LibnfsSession&) = delete;
  LibnfsSession& operator=(const LibnfsSession&) = delete;

  // Mounts the export a directory URL names.
  int Mount(const std::string& url);
  int Mkdir(const std::string& path);
  int Rmdir(const std::string& path);
  int Symlink(const std::string& target, const std::string& path);
  int Readlink(const std::string& path, std::string* target);
  int Mknod(const std::string& path, uint32_t mode, uint32_t major, uint32_t minor);
  int Creat(const std::string& path, uint32_t mode);  // made, then closed
  int Link(const std::string& from, const std::string& to);
  int Rename(const std::string& from, const std::string& to);
  int Unlink(const std::string& path);
  int Stat(const std::string& path, LibnfsStat* out);
  // statvfs's total and free blocks.
  int Statvfs(const std::string& path, uint64_t* blocks, uint64_t* freeBlocks);
  std::string Error() const;

 private:
  ::nfs_context* nfs_;
};

}  // namespace qorv::fs::test
