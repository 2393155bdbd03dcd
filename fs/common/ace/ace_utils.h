// Rendering of postfix access expressions as readable infix text, with user and
// group names in place of ids where the host knows them:
//   "u:0 g:9999 & r:admins |"  ->  "((u:root & g:9999) | r:admins)"
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include "fs/common/ace/ace_token.h"
#include "fs/common/ace/string_ref.h"

namespace qorv::fs {

// The user and group lookups under the rendering (the reentrant C library calls by
// default); a seam so that tests do not depend on the host's user database.
struct AceNameLookup {
  int (*userById)(uid_t, struct passwd*, char*, size_t, struct passwd**);
  int (*groupById)(gid_t, struct group*, char*, size_t, struct group**);
};

class AceUtils {
 public:
  // Stores in `*out` the infix text of `expr` (malloc'd, NUL-terminated; the caller
  // frees it) and returns 0. Returns -1 and leaves `*out` alone when `expr` is not a
  // valid expression or is empty (there is nothing to render).
  static int ToInfix(const StringRef& expr, char** out);

  // The token's text, malloc'd (null when out of memory).
  static char* GetTokenStr(const AceToken* token);

  // Store a malloc'd "u:<name>" / "g:<name>", or null when there is no such entry
  // or the lookup fails; return 0 or the lookup's error.
  static int GetUsername(uid_t uid, char** out);
  static int GetGroupname(gid_t gid, char** out);

  // Concatenates the texts of the list's tokens into a malloc'd text in `*out`;
  // 0, or ENOMEM with `*out` untouched.
  static int GetInfixExprFromTokenList(const AceTokenList* list, char** out);

  // Installs `lookup` and returns the previous one; {nullptr, nullptr} restores the
  // C library's calls.
  static AceNameLookup SetNameLookupForTest(const AceNameLookup& lookup);
};

}  // namespace qorv::fs
