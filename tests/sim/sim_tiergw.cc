// The tiering gateway: where the purged clusters of a scan lie (their fragments in tier-store
// fids and the access tokens to read them), their stored bytes read whole or by fragment, and
// the transfer commands that move a file's data to the tier and back.
#include "fs/proto/kelvgateway.pb.h"
#include "sim/sim_services.h"

namespace qorv::fs::sim {

namespace kg = ::qorv::fs::kelvgateway;

namespace {

// Writes one fragment of a stored cluster into a reply. tokenIdx is the position, in the reply's
// own list of access tokens, of the token that opens this fragment's fid, so the caller must add
// that token at exactly that position.
void Fragment(const StoredCluster::Frag& f, uint32_t tokenIdx, kg::VcdLocationFragment* out) {
  ToMsg(f.fid, out->mutable_fid());
  out->set_offset(f.offset);
  out->set_length(f.length);
  out->set_tokenidx(tokenIdx);
}

}  // namespace

// Registers the three handlers. They keep the bare model pointer, so the model has to outlive the
// service, and each one holds the model's mutex from its first statement until it returns, so a
// call sees no half-made change of another call that takes the same mutex.
TierGatewayService::TierGatewayService(Model* model) : Service(38), m_(model) {
  Model* m = m_;
  On<kg::GetVcdLocationsRequest, kg::GetVcdLocationsResponse>(
      kg::GetVcdLocationsProc,
      [m](CallContext& c, const kg::GetVcdLocationsRequest& q, kg::GetVcdLocationsResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        Fid chunkFid;
        std::vector<uint64_t> idx;
        if (!ParseLocationToken(q.vcdlocationtoken(), &chunkFid, &idx)) {
          c.note = "unknown location token";
          return Done(r, int{kEACCES});
        }
        Inode* chunk = m->Find(chunkFid);
        if (chunk == nullptr) return Done(r, int{kESTALE});
        // The reply lists clusters in the order of the token's indexes. The first index that is
        // not purged ends the call with ENOENT.
        for (uint64_t i : idx) {
          auto p = chunk->purged.find(i);
          if (p == chunk->purged.end()) return Done(r, int{kENOENT});
          const StoredCluster& s = m->stored[p->second];
          kg::VcdLocationInfo* info = r->add_vcdlocationinfo();
          // The token count is read before the token is added, which makes it the index the new
          // token will get. With two clusters, the first in two fragments and the second in one,
          // the fragments get indexes 0, 1 and 2.
          Fragment(s.first, static_cast<uint32_t>(r->stripeletaccesstokens_size()),
                   info->mutable_firstfrag());
          r->add_stripeletaccesstokens(AccessToken(s.first.fid));
          if (s.last) {
            Fragment(*s.last, static_cast<uint32_t>(r->stripeletaccesstokens_size()),
                     info->mutable_lastfrag());
            r->add_stripeletaccesstokens(AccessToken(s.last->fid));
          }
        }
        r->set_accesstokenexpirytime(Now().sec + 3600);
        r->set_wiresecurityenabled(false);
        return Done(r, 0);
      });

  On<kg::VcdDataReadRequest, kg::VcdDataReadResponse>(
      kg::VcdDataReadProc,
      [this, m](CallContext& c, const kg::VcdDataReadRequest& q, kg::VcdDataReadResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        std::string bytes;
        if (q.has_objtoken()) {
          // Fragment form: bytes of the tier-store fid the token names.
          Fid f;
          // An access token is this prefix followed by the fid as three decimal numbers:
          // "sim-access:5.32.7" names cid 5, cinum 32, uniq 7.
          const std::string head = "sim-access:";
          if (q.objtoken().compare(0, head.size(), head) != 0 ||
              sscanf(q.objtoken().c_str() + head.size(), "%u.%u.%u", &f.cid, &f.cinum,
                     &f.uniq) != 3) {
            return Done(r, int{kEACCES});
          }
          Inode* n = m->Find(f);
          if (n == nullptr) return Done(r, int{kESTALE});
          // The sum is taken in 64 bits so that a large offset plus a length does not wrap in 32.
          // A range may end exactly at the size: in a fid of 8192 bytes, 4096 bytes at offset 4096
          // are read, and 4097 are refused.
          if (uint64_t{q.objoffset()} + q.objlen() > n->size) return Done(r, int{kEINVAL});
          bytes = m->ReadBytes(*n, q.objoffset(), q.objlen());
        } else {
          // Whole-cluster form: the stored bytes of the one unit named.
          if (q.lvcdids_size() != 1) return Done(r, int{kEINVAL});
          auto it = m->stored.find(q.lvcdids(0).cycleid());
          if (it == m->stored.end()) return Done(r, int{kENOENT});
          bytes = it->second.stored;
          // A length that differs from the stored one is only noted on the call; the stored bytes
          // are still returned whole.
          if (q.vcdlen_size() == 1 && q.vcdlen(0) != bytes.size()) {
            c.note = "vcdlen " + std::to_string(q.vcdlen(0)) + " of " +
                     std::to_string(bytes.size());
          }
        }
        r->set_totaldatalen(static_cast<uint32_t>(bytes.size()));
        // Sealing replaces the bytes, so the length set above is set again from the sealed text.
        // Empty data is sent as it is, without the encrypted flag or a key.
        if (encryptData && !bytes.empty()) {
          const std::string key = RandomKey();
          bytes = Seal(key, bytes.data(), bytes.size());
          r->set_isdataencrypted(true);
          r->set_totaldatalen(static_cast<uint32_t>(bytes.size()));
          r->mutable_encryptionkey()->set_key(key);
        }
        // The bytes travel as the call's data, beside the reply message, and are moved out only
        // after their size has been recorded.
        c.replyData = std::move(bytes);
        return Done(r, 0);
      });

  On<kg::FileTransferRequest, kg::FileTransferResponse>(
      kg::FileTransferProc,
      [this, m](CallContext& c, const kg::FileTransferRequest& q, kg::FileTransferResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        r->set_opcode(q.opcode());
        r->set_filepath(q.filepath());
        // A status set on the service answers at once, after the opcode and path are echoed: the
        // file is neither looked up nor changed.
        if (transferStatus) {
          r->set_transferstatus(static_cast<kg::FileTransferStatus>(*transferStatus));
          return Done(r, 0);
        }
        Inode* f = m->Find(FromMsg(q.primaryfid()));
        // From here on a refusal is a transfer status inside a reply whose own status is 0, unlike
        // the errno values of the other two handlers.
        auto finish = [r](kg::FileTransferStatus s) {
          r->set_transferstatus(s);
          return Done(r, 0);
        };
        if (f == nullptr || f->type != FTRegular) return finish(kg::FILE_NOT_FOUND);
        // A request without a uid counts as 65534. For a file owned by 1000, uids 1000 and 0 pass
        // and 1001 is denied.
        const uint32_t uid = q.creds().has_uid() ? q.creds().uid() : 65534;
        if (uid != 0 && uid != f->uid) return finish(kg::FILE_PERMISSION_DENIED);
        if (f->size == 0) return finish(kg::FILE_EMPTY);
        r->mutable_ftid()->set_uniq(f->fid.uniq);
        int moved = 0;
        for (const auto& [k, chunkFid] : f->chunks) {
          Inode* chunk = m->Find(chunkFid);
          if (chunk == nullptr) continue;
          if (q.opcode() == kg::RECALL) {
            // Takes the first entry anew each round, because Recall changes the map under the
            // loop. The loop ends only if Recall removes the entry it was given.
            while (!chunk->purged.empty()) {
              m->Recall(*chunk, chunk->purged.begin()->first);
              ++moved;
            }
          } else if (q.opcode() == kg::OFFLOAD) {
            // The indexes are copied first so that the map is not being walked while Purge works
            // on the chunk. Only purges that report success are counted.
            std::vector<uint64_t> held;
            for (const auto& [idx, bytes] : chunk->clusters) held.push_back(idx);
            for (uint64_t idx : held) moved += m->Purge(*chunk, idx, PurgeOptions{}) ? 1 : 0;
          }
        }
        c.note = std::to_string(moved) + " clusters moved";
        // An abort has moved nothing by this point, since neither branch above matches it; it
        // differs from a success only in the status.
        if (q.opcode() == kg::ABORT) return finish(kg::FILE_TRANSFER_ABORTED);
        return finish(kg::FILE_TRANSFER_SUCCESS);
      });
}

}  // namespace qorv::fs::sim
