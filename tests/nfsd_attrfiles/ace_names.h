// User and group names for the access-expression renderer that do not depend on the host:
// id 0 is "root", every other id is unknown (rendered as its number). Installed for the
// object's lifetime.
#pragma once

#include <grp.h>
#include <pwd.h>

#include <cstring>

#include "fs/common/ace/ace_utils.h"

namespace qorv::fs::test {

class AceNamesForTest {
 public:
  AceNamesForTest() : previous_(AceUtils::SetNameLookupForTest({User, Group})) {}
  ~AceNamesForTest() { AceUtils::SetNameLookupForTest(previous_); }
  AceNamesForTest(const AceNamesForTest&) = delete;
  AceNamesForTest& operator=(const AceNamesForTest&) = delete;

 private:
  static int User(uid_t id, struct passwd* pw, char* buf, size_t len, struct passwd** out) {
    *out = nullptr;
    if (id != 0 || len < 5) return 0;
    memset(pw, 0, sizeof *pw);
    strcpy(buf, "root");
    pw->pw_name = buf;
    *out = pw;
    return 0;
  }
  static int Group(gid_t id, struct group* gr, char* buf, size_t len, struct group** out) {
    *out = nullptr;
    if (id != 0 || len < 5) return 0;
    memset(gr, 0, sizeof *gr);
    strcpy(buf, "root");
    gr->gr_name = buf;
    *out = gr;
    return 0;
  }

  AceNameLookup previous_;
};

}  // namespace qorv::fs::test
