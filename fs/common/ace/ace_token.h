// Tokens of an access expression and the singly linked list that owns them.
#pragma once

#include <cstdint>

#include "fs/common/ace/string_ref.h"

namespace qorv::fs {

struct AceToken {
  // Each value is the character that introduces the token in postfix text;
  // the brackets never appear there, only in the infix rendering.
  enum TokenType : char {
    USER = 'u',
    GROUP = 'g',
    MTIME = 'm',
    SIZE = 's',
    ROLE = 'r',
    PUBLIC = 'p',
    AND = '&',
    OR = '|',
    NOT = '!',
    OPEN_BRACKET = '(',
    CLOSE_BRACKET = ')',
  };

  explicit AceToken(TokenType type) : tokenType(type), id64(0) {}

  TokenType tokenType;
  union {
    uint32_t id;    // USER, GROUP, MTIME
    uint64_t id64;  // SIZE
  };
  StringRef role;  // ROLE: the name inside the parsed text
  AceToken* next = nullptr;
};

// Owns its tokens, in order; destroying the list frees them.
class AceTokenList {
 public:
  AceTokenList() = default;
  ~AceTokenList();
  AceTokenList(const AceTokenList&) = delete;
  AceTokenList& operator=(const AceTokenList&) = delete;

  void Insert(AceToken* token);   // appends; the list takes ownership
  void Prepend(AceToken* token);  // puts in front; the list takes ownership
  // Moves every token of `other` to the end of this list; `other` is left empty.
  void Attach(AceTokenList* other);
  // Unlinks and returns the first token (the caller owns it), or null when empty.
  AceToken* TakeFirst();

  AceToken* head() const { return head_; }
  bool empty() const { return head_ == nullptr; }

 private:
  AceToken* head_ = nullptr;
  AceToken* tail_ = nullptr;
};

}  // namespace qorv::fs
