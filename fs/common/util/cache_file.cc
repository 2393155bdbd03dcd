#include "fs/common/util/cache_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qorv::fs {

namespace {
// No symbolic link is followed: the cache file must not be redirected to another file.
constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
}  // namespace

void* AllocateCacheFile(long memsize, const char* cacheFileName, int* fd) {
  int f = open(cacheFileName, kOpenFlags | O_CREAT, 0600);
  if (f < 0) {
    printf("cannot create cachefile %s, err %d", cacheFileName, errno);
    return nullptr;
  }
  // The file holds file data of every client: a file left by an earlier run with a wider mode
  // is narrowed before anything is written to it.
  if (fchmod(f, 0600) != 0) {
    printf("cannot chmod cachefile %s, err %d", cacheFileName, errno);
    close(f);
    return nullptr;
  }
  if (lseek(f, memsize - 1, SEEK_SET) < 0) {
    printf("lseek %ld, cachefile %s, err %d", memsize - 1, cacheFileName, errno);
    close(f);
    return nullptr;
  }
  const char byte = static_cast<char>(f);
  if (write(f, &byte, 1) != 1) {
    printf("write, cachefile %s, err %d", cacheFileName, errno);
    close(f);
    return nullptr;
  }
  close(f);
  f = open(cacheFileName, kOpenFlags);
  if (f < 0) {
    printf("cannot open cachefile %s, err %d", cacheFileName, errno);
    return nullptr;
  }
  void* base = mmap(nullptr, static_cast<size_t>(memsize), PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
  if (base == MAP_FAILED) {
    printf("mmap len %ld, cacheFileName %s, err %d", memsize, cacheFileName, errno);
    close(f);
    return nullptr;
  }
  printf("cache from file %s, base %p, memsize %ld", cacheFileName, base, memsize);
  printf("cache base %p", base);
  *fd = f;
  return base;
}

}  // namespace qorv::fs
