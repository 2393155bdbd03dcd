#pragma once
// Session keys of bindings: ownership helpers, the order in which two ends settle on one key,
// and key rotation. Key memory is wiped before it is freed.
#include <cstddef>

#include "fs/proto/security.pb.h"

namespace qorv::fs {

// The length of every session key: the cipher takes 32-byte keys only.
constexpr size_t kSessionKeyLen = 32;

class RpcBinding;
class RpcHeader;

// Wipes and deletes *k and sets it to null.
void DeleteKey(Key** k);
// The same for a ticket and for a ticket with its key: the user key they carry is wiped.
void DeleteTicket(Ticket** t);
void DeleteTicketAndKey(TicketAndKey** t);
// A binding whose own key type has no ticket with a user key (the monitor binding, of key type
// VobdUtilKey, whose tickets the store keeps as ServerKey) goes with the default ticket: the
// user's own ticket of its cluster, ticket and key together so that the peer can check what
// the frames are sealed with. Nothing changes when there is none. RPC thread.
void UseDefaultTicket(RpcBinding* b);
Key* CopyKey(const Key& k);
// Same length and bytes.
bool KeysEqual(const Key& a, const Key& b);
// True when a orders after b: a longer key after a shorter one, keys of equal length by their
// first differing byte as unsigned values.
bool KeyOrdersAfter(const Key& a, const Key& b);

// Installs the session key a peer offered during an authentication: a binding without a key
// takes a copy (and renews it SessionKeyRenewalTimeSecs later); one that holds a key that
// orders after the offer keeps it as its unused key and takes the offer; otherwise nothing
// changes. Two ends that each hold a key of their own so settle on the same one.
// RPC thread of the binding.
void InstallSessionKey(RpcBinding* b, const Key& offered);
// Makes key the binding's first session key and starts its renewal period.
void TakeFirstSessionKey(RpcBinding* b, Key* key);

// On a reply that announces a next key (nextsessionkey and keynum not below the binding's
// keyNum_): take it and rotate at once, unless our own announced key orders first: then keep
// ours and do not rotate here.
// RPC thread of the binding.
void ReceiveAnnouncedKey(RpcBinding* b, const RpcHeader& hdr);

}  // namespace qorv::fs
