/*
 * Keeps the list's head and tail both null or both set, so appending and joining need no walk.
 */
#include "fs/common/ace/ace_token.h"

namespace qorv::fs {

AceTokenList::~AceTokenList() {
  while (AceToken* t = TakeFirst()) delete t;
}

void AceTokenList::Insert(AceToken* token) {
  token->next = nullptr;
  if (tail_ == nullptr) {
    head_ = tail_ = token;
  } else {
    tail_->next = token;
    tail_ = token;
  }
}

void AceTokenList::Prepend(AceToken* token) {
  token->next = head_;
  head_ = token;
  if (tail_ == nullptr) tail_ = token;
}

void AceTokenList::Attach(AceTokenList* other) {
  // Joining a list to itself would link its tail to its own head and then drop both pointers.
  if (other == this || other->head_ == nullptr) return;
  if (tail_ == nullptr) {
    head_ = other->head_;
  } else {
    tail_->next = other->head_;
  }
  tail_ = other->tail_;
  other->head_ = other->tail_ = nullptr;
}

AceToken* AceTokenList::TakeFirst() {
  AceToken* t = head_;
  if (t == nullptr) return nullptr;
  head_ = t->next;
  // Otherwise tail_ would still point at the token handed to the caller, and the next Insert would
  // write into it.
  if (head_ == nullptr) tail_ = nullptr;
  t->next = nullptr;
  return t;
}

}  // namespace qorv::fs
