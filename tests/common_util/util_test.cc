// Local time, the build version texts and fatal assertions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "fs/common/util/build_version.h"
#include "fs/common/util/build_version_gen.h"
#include "fs/common/util/qorv_assert.h"
#include "fs/common/util/qorv_time.h"

namespace qorv::fs {
namespace {

using ::testing::MatchesRegex;

// The fraction is microseconds divided by 100 and cut off, not rounded: 99 gives 0000, and 999999
// gives 9999 without carrying into the seconds.
TEST(QorvTime, LocalTimeAndTimeStamp) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not reread TZ by itself, so the new zone is loaded here.
  tzset();
  struct Case {
    time_t sec;
    suseconds_t usec;
    const char* text;
  } cases[] = {
      {1700000000, 123456, "2023-11-14 22:13:20,1234"},
      {0, 99, "1970-01-01 00:00:00,0000"},
      {951782400, 999999, "2000-02-29 00:00:00,9999"},
  };
  for (const Case& c : cases) {
    struct tm t;
    ASSERT_EQ(qorv_localtime_r(&c.sec, &t), &t);
    char buf[kTimeStampLen + 1];
    struct timeval tv = {c.sec, c.usec};
    EXPECT_EQ(FormatTimeStamp(buf, sizeof buf, tv), kTimeStampLen);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(FormatTimeStamp(buf, kTimeStampLen, tv), 0u);  // no room for the NUL
  }
}

TEST(BuildVersion, TextsHaveTheirForm) {
  EXPECT_THAT(getQorvBuildVersion(), MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]{14}\\.GA"));
  // The hash is cut out of the text itself: the prefix is 19 characters, then come the version and
  // a blank, then 40 characters. This line therefore checks the layout, and the pattern below
  // checks that the hash is hexadecimal.
  EXPECT_EQ(std::string(QORV_VERSION_ID),
            std::string("$Id: qorv-version: ") + getQorvBuildVersion() + " " +
                std::string(QORV_VERSION_ID).substr(19 + strlen(getQorvBuildVersion()) + 1, 40) +
                " $");
  EXPECT_THAT(QORV_VERSION_ID, MatchesRegex("\\$Id: qorv-version: [^ ]+ [0-9a-f]{40} \\$"));
  // The version tools' text is in the program itself.
  std::ifstream self("/proc/self/exe", std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  EXPECT_NE(image.find(QORV_VERSION_ID), std::string::npos);
}

bool g_flushed = false;

// The death statement runs in a child process, so its hook and its write to g_flushed leave the
// parent unchanged. The pattern wants the assertion text first and the hook's output after it.
TEST(QorvAssert, NamesFileAndLineAndFlushesFirst) {
  EXPECT_DEATH(
      {
        SetFatalFlushHook([] {
          g_flushed = true;
          fprintf(stderr, "flushed\n");
        });
        QORV_ASSERT(1 + 1 == 3);
      },
      "util_test\\.cc:[0-9]+: assertion failed: 1 \\+ 1 == 3\nflushed");
  QORV_ASSERT(g_flushed == false);  // the death happened in a child
}

}  // namespace
}  // namespace qorv::fs
