// The key store and the small members of the security object.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fs/common/security/security.h"

namespace qorv::fs {
namespace {

Key MakeKey(char fill) {
  Key k;
  k.set_key(std::string(32, fill));
  return k;
}

TEST(SecurityKeys, SetAndGetByType) {
  Security sec;
  // A recognisable old value, so that a failed GetKey can be seen to leave the output alone.
  Key out = MakeKey('o');
  EXPECT_EQ(2, sec.GetKey(VeskKey, &out)) << "nothing installed";
  EXPECT_EQ(std::string(32, 'o'), out.key()) << "out untouched on failure";
  // A type outside the range gives 22 on either side, while a valid type with no key gives 2.
  EXPECT_EQ(22, sec.GetKey(ServerKeyTypeMax, &out));
  EXPECT_EQ(22, sec.GetKey(static_cast<ServerKeyType>(-1), &out));
  EXPECT_EQ(22, sec.SetKey(ServerKeyTypeMax, MakeKey('x')));

  EXPECT_EQ(0, sec.SetKey(ServerKey, MakeKey('a')));
  // A second key of the same type replaces the first.
  EXPECT_EQ(0, sec.SetKey(ServerKey, MakeKey('b')));
  ASSERT_EQ(0, sec.GetKey(ServerKey, &out));
  EXPECT_EQ(std::string(32, 'b'), out.key());
  EXPECT_EQ(2, sec.GetKey(ClusterKey, &out)) << "other types stay empty";
}

TEST(SecurityKeys, RootCredentialsAppendTheAdminGroup) {
  Security sec;
  CredentialsMsg creds;
  creds.set_uid(1000);
  creds.add_gids(1000);
  creds.add_gids(27);
  // The uid is overwritten, but the groups already there stay in order and group 0 goes after
  // them.
  sec.AddRootCredentials(&creds);
  EXPECT_EQ(0u, creds.uid());
  ASSERT_EQ(3, creds.gids_size());
  EXPECT_EQ(1000u, creds.gids(0));
  EXPECT_EQ(27u, creds.gids(1));
  EXPECT_EQ(0u, creds.gids(2));
}

// The child exits with 3 when it may not change its effective user and with 1 when the path is
// wrong, so the two failures can be told apart. The variable is cleared first to make the uid
// decide the path.
TEST(SecurityKeys, UserTicketPathFollowsTheEffectiveUser) {
  // In a child, so that the effective user can change without touching the test process.
  EXPECT_EXIT(
      {
        unsetenv("QORV_TICKETFILE_LOCATION");
        if (seteuid(1000) != 0) _exit(3);
        Security sec;
        char path[256];
        _exit(sec.GetUserTicketAndKeyFileLocation(path, sizeof(path)) == 0 &&
                      std::string(path) == "/tmp/qorvticket_1000"
                  ? 0
                  : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(SecurityKeys, UserTicketPathFromTheEnvironment) {
  Security sec;
  char path[16];
  // The value has 15 characters and needs 16 bytes with its terminator, so room for 15 is refused
  // with 28.
  setenv("QORV_TICKETFILE_LOCATION", "/x/fifteen-char", 1);
  EXPECT_EQ(28, sec.GetUserTicketAndKeyFileLocation(path, 15));
  EXPECT_EQ(0, sec.GetUserTicketAndKeyFileLocation(path, 16));
  EXPECT_STREQ("/x/fifteen-char", path);
  // The environment belongs to the whole process, so the variable must not stay set for later
  // tests.
  unsetenv("QORV_TICKETFILE_LOCATION");
}

}  // namespace
}  // namespace qorv::fs
