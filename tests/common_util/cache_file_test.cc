// The cache file: its size, mode and mapping, and every refusal with its message.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "fs/common/util/cache_file.h"

namespace qorv::fs {
namespace {

// The count includes "." and ".." and the descriptor opendir itself holds. These extras are the
// same on each call, so only the difference between two counts has a meaning.
int OpenFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// Gives each test a new directory under /tmp and removes it afterwards, so no cache file is left
// for the next test.
class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/qorv-cachefile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(CacheFileTest, CreatesMapsAndKeepsTheFileOpen) {
  const std::string path = dir_ + "/cache";
  // Not a multiple of the page size, so a file length rounded to whole pages would show. The
  // result, 1048579, is the number expected in the output.
  const long memsize = 1024 * 1024 + 3;
  int fd = -1;
  testing::internal::CaptureStdout();
  void* base = AllocateCacheFile(memsize, path.c_str(), &fd);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(base, nullptr);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, memsize);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(fcntl(fd, F_GETFD) >= 0, true);
  EXPECT_NE(out.find("cache from file " + path + ", base "), std::string::npos) << out;
  EXPECT_NE(out.find(", memsize 1048579cache base "), std::string::npos) << out;
  EXPECT_EQ(out.find('\n'), std::string::npos);
  // The mapping is the file: a write through it is read back through the descriptor.
  static_cast<char*>(base)[memsize - 2] = 'Q';
  // Index memsize - 2 is 1048577, past the last full page, so this also proves that the partial
  // page at the end is mapped.
  ASSERT_EQ(msync(base, memsize, MS_SYNC), 0);
  char c = 0;
  ASSERT_EQ(pread(fd, &c, 1, memsize - 2), 1);
  EXPECT_EQ(c, 'Q');
  // The caller owns both the mapping and the descriptor; releasing one does not release the other.
  munmap(base, memsize);
  close(fd);
}

TEST_F(CacheFileTest, AnExistingFileWithAWiderModeIsNarrowedTo0600) {
  const std::string path = dir_ + "/cache";
  ASSERT_EQ(close(open(path.c_str(), O_CREAT | O_WRONLY, 0666)), 0);
  // The umask may have cut the mode given to open, so chmod makes sure the file really starts at
  // 0666.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  int fd = -1;
  testing::internal::CaptureStdout();
  void* base = AllocateCacheFile(8192, path.c_str(), &fd);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(base, nullptr);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  munmap(base, 8192);
  close(fd);
}

TEST_F(CacheFileTest, RefusalsPrintTheReasonAndLeaveNothingOpen) {
  const std::string target = dir_ + "/target";
  ASSERT_EQ(close(open(target.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // 5000 characters exceed the Linux limits for a name and for a path, and the message still has
  // to carry the path in full.
  const std::string tooLong = dir_ + "/" + std::string(5000, 'x');
  struct Case {
    std::string path;
    // For size 0 the expected message shows a seek to -1, one below the size, which lseek refuses
    // with EINVAL.
    long memsize;
    std::string message;
  } cases[] = {
      {dir_ + "/missing/cache", 4096,
       "cannot create cachefile " + dir_ + "/missing/cache, err " + std::to_string(ENOENT)},
      {link, 4096, "cannot create cachefile " + link + ", err " + std::to_string(ELOOP)},
      {tooLong, 4096, "cannot create cachefile " + tooLong + ", err " + std::to_string(ENAMETOOLONG)},
      {dir_ + "/empty", 0,
       "lseek -1, cachefile " + dir_ + "/empty, err " + std::to_string(EINVAL)},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters because one message contains the 5000-character path.
    SCOPED_TRACE(c.message.substr(0, 60));
    const int fdsBefore = OpenFdCount();
    // No real descriptor is negative, so finding -7 afterwards shows that a refused call leaves
    // the output alone.
    int fd = -7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(AllocateCacheFile(c.memsize, c.path.c_str(), &fd), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(fd, -7);
    EXPECT_EQ(OpenFdCount(), fdsBefore);
  }
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);  // the link was not followed
}

}  // namespace
}  // namespace qorv::fs
