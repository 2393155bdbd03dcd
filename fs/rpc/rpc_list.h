#pragma once
// Intrusive singly linked chains of the runtime's tables (buckets of connections, calls and
// contexts), each threaded through a member pointer of its elements.

namespace qorv::fs {

// Unlinks the first element of the chain at *head for which pred holds and returns it (its
// link cleared), or null.
template <typename T, typename Pred>
T* UnlinkIf(T** head, T* T::*link, Pred pred) {
  for (T** pp = head; *pp != nullptr; pp = &((*pp)->*link)) {
    T* e = *pp;
    if (!pred(e)) continue;
    *pp = e->*link;
    e->*link = nullptr;
    return e;
  }
  return nullptr;
}

template <typename T>
bool Unlink(T** head, T* T::*link, T* e) {
  return UnlinkIf(head, link, [e](T* x) { return x == e; }) != nullptr;
}

}  // namespace qorv::fs
