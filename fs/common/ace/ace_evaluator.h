// Reader of postfix access expressions.
//
// Operands: "u:<uid>", "g:<gid>", "m:<n>" (32-bit), "s:<n>" (64-bit), "r:<role>"
// (0 to 64 of [A-Za-z0-9_-]); operators "&" and "|" (binary) and "!" (unary); "p"
// alone is the public expression. Spaces may follow any token but not precede the
// first. A number or role ends at the end, at a space, at an operator or where the
// next operand ("u:", "g:", "m:", "s:", "r:") begins, so "u:1g:2&" is "u:1 g:2 &".
// A number has 1 to 23 digits (39 for "s:") and must be below its width's all-ones.
// Nothing is evaluated in this system; the reader serves the infix rendering.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/common/ace/ace_token.h"
#include "fs/common/ace/string_ref.h"

namespace qorv::fs {

class AceEvaluator {
 public:
  // Whether ParseAceExpr accepts `expr`.
  static bool IsAceExprValid(const StringRef& expr);

  // The tokens of `expr` in text order (the caller owns the list; roles point into
  // `expr`), or null when it is not a valid expression. An empty text gives an
  // empty list.
  static AceTokenList* ParseAceExpr(const StringRef& expr);

  // Read the number or role name that starts at `*index` and advance `*index` past
  // it. False (or -1) when it is not a legal one.
  static bool ExtractUint(const StringRef& expr, size_t* index, uint32_t* value);
  static bool ExtractUlong(const StringRef& expr, size_t* index, uint64_t* value);
  static int GetRoleLength(const StringRef& expr, size_t* index);
};

}  // namespace qorv::fs
