// A file server's attribute, permission, directory and namespace procedures. Every call names
// its objects by fid; the server answers only for containers it holds, changes only those it
// masters, and checks the caller's credentials against the objects' modes (uid 0 passes).
#include <algorithm>

#include "fs/proto/fileserver.pb.h"
#include "sim/sim_services.h"

namespace qorv::fs::sim {

namespace {

// Returns 0 for a name that may be given to an entry. "." and ".." are refused because lookups
// answer them from the fid and its parent, not from the entries map, and a slash would be split by
// PathWalk. The length counts bytes: 255 passes, 256 is kENAMETOOLONG.
int CheckName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return kEINVAL;
  }
  return name.size() > 255 ? kENAMETOOLONG : 0;
}

// The cost of one entry in the client's listing: the entry of a READDIR reply, plus attributes
// and a handle for READDIRPLUS, so that a page fits the client's count.
size_t EntryCost(const std::string& name, bool plus) {
  // The name is padded up to a multiple of four. A 5-byte name costs 24 + 8 = 32, or 148 with
  // attributes and handle.
  return 24 + ((name.size() + 3) & ~size_t{3}) + (plus ? 88 + 28 : 0);
}
// What a listing reply needs besides its entries (status, directory attributes, verifier, end).
constexpr size_t kListingOverhead = 120;

// Climbs the parent links from f towards the top and reports whether root lies on the way; f equal
// to root counts as inside. A missing object or an object that is its own parent ends the climb
// with false, and the depth bound ends it should the links ever form a loop.
bool InSubtree(Model* m, const Fid& root, Fid f) {
  for (int depth = 0; depth < 4096; ++depth) {
    if (f == root) return true;
    Inode* n = m->Find(f);
    if (n == nullptr || n->parent == f) return false;
    f = n->parent;
  }
  return false;
}

}  // namespace

FileServerService::FileServerService(Model* model, int index)
    : Service(28), m_(model), index_(index) {
  // Both calls copy m_ into the handlers they register, so m_ must be set before them and the
  // model has to outlive this service.
  AddMetadataProcedures();
  AddDataProcedures();
}

// Tells whether this server may answer for a container: 0, kESTALE for an unknown container,
// kENODEV for one it does not serve in the wanted role. The first server in the list is the
// master. With servers {2, 0, 1}, index 2 may change and read, 0 and 1 may only read, and 3 gets
// kENODEV both ways.
int FileServerService::Holds(uint32_t cid, bool change) const {
  Container* c = m_->FindContainer(cid);
  if (c == nullptr) return kESTALE;
  if (change) return !c->servers.empty() && c->servers[0] == index_ ? 0 : kENODEV;
  return std::find(c->servers.begin(), c->servers.end(), index_) != c->servers.end() ? 0
                                                                                       : kENODEV;
}

// Resolves a fid for a handler; the result is null exactly when *status is nonzero. The container
// is checked first because the model is shared between servers and could find objects this one
// does not hold. The pointer leads into the model, so callers take m->mu before the call and keep
// it while they use the object.
Inode* FileServerService::Get(const FidMsg& f, bool change, int* status) const {
  *status = Holds(f.cid(), change);
  if (*status != 0) return nullptr;
  Inode* n = m_->Find(FromMsg(f));
  if (n == nullptr) *status = kESTALE;
  return n;
}

void FileServerService::AddMetadataProcedures() {
  // The helpers below are locals of this function, but the handlers run long after it returns.
  // They therefore capture the model pointer and each other by value; a capture by reference would
  // dangle.
  Model* m = m_;
  auto get = [this](const FidMsg& f, bool change, int* status) { return Get(f, change, status); };
  // A directory in which the caller may add or remove names.
  auto changeableDir = [get](const FidMsg& f, const CredentialsMsg& c, int* status) -> Inode* {
    // Asking with change set lets only the container's master pass. The mask 3 below joins write
    // (2) and search (1), the two rights needed to alter a directory's names.
    Inode* d = get(f, true, status);
    if (d == nullptr) return nullptr;
    if (d->type != FTDirectory) {
      *status = kENOTDIR;
    } else if (!Model::Allowed(*d, c, 3)) {
      *status = kEACCES;
    }
    return *status == 0 ? d : nullptr;
  };
  // Applies a set-attributes request; creating skips the owner checks.
  auto applySattr = [m](Inode& n, const SetattrMsg& s, const CredentialsMsg& c,
                        bool creating) -> int {
    // A caller without a uid acts as 65534, the same number that create gives as owner to the
    // objects such a caller makes.
    const uint32_t uid = c.has_uid() ? c.uid() : 65534;
    const bool owner = uid == 0 || uid == n.uid || creating;
    // Every check stands before the first assignment, so a refused request leaves the inode as it
    // was. A new check that can fail belongs above the line that takes the time.
    if (s.has_mode() && !owner) return kEPERM;
    if (s.has_uid() && s.uid() != n.uid && uid != 0 && !creating) return kEPERM;
    // An owner may hand the object to a group only from their own list: with groups 100 and 20,
    // setting gid 20 passes and gid 30 is kEPERM. Naming the group the object already has is no
    // change and needs no right.
    if (s.has_gid() && s.gid() != n.gid && !creating && uid != 0) {
      if (uid != n.uid) return kEPERM;
      if (std::find(c.gids().begin(), c.gids().end(), s.gid()) == c.gids().end()) return kEPERM;
    }
    const bool sizeSet = s.has_size64() || s.has_size();
    if (sizeSet && n.type != FTRegular) return n.type == FTDirectory ? kEISDIR : kEINVAL;
    if (sizeSet && !creating && !Model::Allowed(n, c, 2)) return kEACCES;
    // Explicit times need ownership, while "set to the server's time" below is also open to a
    // caller with write permission.
    if ((s.has_atime() || s.has_mtime()) && !owner) return kEPERM;
    if ((s.setserveratime() || s.setservermtime()) && !owner && !Model::Allowed(n, c, 2)) {
      return kEACCES;
    }
    const Time now = Now();
    // Keeps the permission, setuid, setgid and sticky bits and drops file type bits: 0100644 is
    // stored as 0644.
    if (s.has_mode()) n.mode = s.mode() & 07777;
    if (s.has_uid()) n.uid = s.uid();
    if (s.has_gid()) n.gid = s.gid();
    if (s.has_cancompress()) n.canCompress = s.cancompress();
    if (s.has_compressortype()) n.compressorType = s.compressortype();
    // The chunk map is derived from size and chunk size, so a file that already has data keeps its
    // chunk size; the request still succeeds. The test sees the size from before the truncation
    // below.
    if (s.has_chunksize() && (creating || n.size == 0 || n.type == FTDirectory)) {
      n.chunkSize = s.chunksize();
    }
    if (s.has_wiresecurityenabled()) n.wireSecurity = s.wiresecurityenabled();
    // The 64-bit size wins when both are given. The times are assigned after this step, so the
    // ones the request names are the ones that stay.
    if (sizeSet) m->Truncate(n, s.has_size64() ? s.size64() : s.size());
    if (s.has_atime()) n.atime = {s.atime().sec(), s.atime().husec()};
    // The server's time is applied second and replaces an explicit atime in the same request;
    // mtime follows the same order.
    if (s.setserveratime()) n.atime = now;
    if (s.has_mtime()) n.mtime = {s.mtime().sec(), s.mtime().husec()};
    if (s.setservermtime()) n.mtime = now;
    n.ctime = now;
    return 0;
  };
  // Adds a new object under a directory; fills the parent's attributes before and after.
  auto create = [m, changeableDir, applySattr](
                    const FidMsg& parent, const std::string& name, const CredentialsMsg& c,
                    int type, const SetattrMsg* sattr, AttrWeakMsg* pre,
                    Inode** child) -> int {
    // Runs in the order directory rights, name, existing entry, new object, attributes, link. The
    // name is linked last, so a directory never shows an object whose attributes were refused.
    int st = 0;
    Inode* d = changeableDir(parent, c, &st);
    if (d == nullptr) return st;
    if ((st = CheckName(name)) != 0) return st;
    // An existing entry is reported through *child together with kEEXIST. *child may still be null
    // when the entry's object is gone, so the caller has to test it.
    if (auto it = d->entries.find(name); it != d->entries.end()) {
      *child = m->Find(it->second.fid);  // named in the answer, as a file server does
      return kEEXIST;
    }
    // Taken before the link count and entries change, since the reply must show the parent as it
    // was.
    if (pre != nullptr) m->FillWeak(*d, pre);
    // The caller's first group becomes the object's group. Without groups it is 0 for a caller
    // that gave a uid and 65534 for one that did not.
    const uint32_t gid = c.gids_size() > 0 ? c.gids(0) : (c.has_uid() ? 0 : 65534);
    // These are defaults only; a mode in the request's attributes replaces them through
    // applySattr.
    const uint32_t mode = type == FTDirectory ? 0755 : (type == FTSymlink ? 0777 : 0644);
    Inode& n = m->NewInode(d->fid.cid, type, mode, c.has_uid() ? c.uid() : 65534, gid);
    n.parent = d->fid;
    // The inode already exists in the model here but has no name, so a refusal must remove it or
    // it would stay behind unreachable. A mkdir whose attributes carry a size ends this way, with
    // kEISDIR.
    if (sattr != nullptr && (st = applySattr(n, *sattr, c, true)) != 0) {
      m->Remove(n.fid);
      return st;
    }
    if (type == FTDirectory) {
      // A directory starts with two links, its own name and its ".", and its ".." adds one to the
      // parent. Rename moves that last link along with the directory.
      n.nlink = 2;
      ++d->nlink;
    }
    m->Link(*d, name, n.fid);
    *child = &n;
    return 0;
  };

  On<GetattrRequest, GetattrResponse>(GetattrProc, [m, get](CallContext&, const GetattrRequest& q,
                                                            GetattrResponse* r) {
    std::lock_guard<std::mutex> l(m->mu);
    int st = 0;
    if (Inode* n = get(q.node(), false, &st)) m->FillAttr(*m->FileOf(*n), r->mutable_attr());
    return Done(r, st);
  });

  auto setattr = [m, get, applySattr](CallContext&, const SetattrRequest& q, SetattrResponse* r) {
    std::lock_guard<std::mutex> l(m->mu);
    int st = 0;
    Inode* n = get(q.node(), true, &st);
    // When get fails, the short circuit leaves its status in st; otherwise st takes the result of
    // applySattr, and attributes are filled only after a success.
    if (n != nullptr && (st = applySattr(*n, q.sattr(), q.creds(), false)) == 0 &&
        q.needrespattrs()) {
      m->FillAttr(*n, r->mutable_attr());
    }
    return Done(r, st);
  };
  // Both procedure numbers share one handler, so they check and answer alike.
  On<SetattrRequest, SetattrResponse>(SetattrSUProc, setattr);
  On<SetattrRequest, SetattrResponse>(SetattrProc, setattr);

  On<PermissionRequest, PermissionResponse>(
      PermissionProc, [m, get](CallContext&, const PermissionRequest& q, PermissionResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        int st = 0;
        Inode* n = get(q.fid(), false, &st);
        if (n != nullptr) {
          // The ACCESS3 bits: READ 1, LOOKUP 2, MODIFY 4, EXTEND 8, DELETE 16, EXECUTE 32.
          const bool dir = n->type == FTDirectory;
          const bool rd = Model::Allowed(*n, q.creds(), 4);
          const bool wr = Model::Allowed(*n, q.creds(), 2);
          const bool ex = Model::Allowed(*n, q.creds(), 1);
          // Translates the three mode rights into the request's bits. A file that may be read and
          // written yields 1 | 4 | 8 = 13; a directory that may be read and searched yields 1 | 2
          // = 3. DELETE is granted on directories alone, because removing a name is a change of
          // the directory.
          uint32_t granted = (rd ? 1 : 0) | (wr ? 4 | 8 : 0);
          if (dir) granted |= (ex ? 2 : 0) | (wr ? 16 : 0);
          if (!dir && ex) granted |= 32;
          // Missing rights are no error: the status stays 0 and the mask shows which of the
          // requested bits are granted.
          r->set_access(q.access() & granted);
          if (q.needrespattrs()) m->FillAttr(*n, r->mutable_attr());
        }
        return Done(r, st);
      });

  On<LookupRequest, LookupResponse>(
      LookupProc, [m, get](CallContext&, const LookupRequest& q, LookupResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        int st = 0;
        Inode* d = get(q.parent(), false, &st);
        if (d == nullptr) return Done(r, st);
        if (d->type != FTDirectory) return Done(r, int{kENOTDIR});
        // Resolving a name takes the search bit (1); listing the names in ReaddirProc takes the
        // read bit (4) instead.
        if (!Model::Allowed(*d, q.creds(), 1)) return Done(r, int{kEACCES});
        Fid f;
        // "." and ".." have no entries in the map, so they are answered from the directory's own
        // fid and parent.
        if (q.name() == ".") {
          f = d->fid;
        } else if (q.name() == "..") {
          f = d->parent;
        } else {
          auto it = d->entries.find(q.name());
          if (it == d->entries.end()) return Done(r, int{kENOENT});
          f = it->second.fid;
        }
        Inode* n = m->Find(f);
        // Reached when an entry or a parent link names an object the model no longer finds; the
        // name exists, so the answer is kESTALE and not kENOENT.
        if (n == nullptr) return Done(r, int{kESTALE});
        ToMsg(f, r->mutable_child());
        if (q.needrespattrs()) {
          m->FillAttr(*n, r->mutable_childattr());
          m->FillAttr(*d, r->mutable_parentattr());
        }
        return Done(r, 0);
      });

  On<ReaddirRequest, ReaddirResponse>(
      ReaddirProc, [m, get](CallContext& c, const ReaddirRequest& q, ReaddirResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        int st = 0;
        Inode* d = get(q.parent(), false, &st);
        if (d == nullptr) return Done(r, st);
        if (d->type != FTDirectory) return Done(r, int{kENOTDIR});
        if (!Model::Allowed(*d, q.creds(), 4)) return Done(r, int{kEACCES});
        // Only the entries after the cookie, by reference: a large directory is listed in
        // many pages, and copying and sorting it whole for each one made the listing slow.
        static const std::string kDot = ".", kDotDot = "..";
        // The pointers refer to map keys, entries and the static names. They stay valid because
        // the lock is held until the reply has been built.
        std::vector<std::pair<uint64_t, std::pair<const std::string*, const Fid*>>> all;
        // Cookies 1 and 2 stand for "." and "..". A client that returns with cookie 1 gets ".."
        // next, and with cookie 2 gets just the names from the map.
        if (q.cookie() < 1) all.push_back({1, {&kDot, &d->fid}});
        if (q.cookie() < 2) all.push_back({2, {&kDotDot, &d->parent}});
        for (const auto& [name, e] : d->entries) {
          if (e.cookie > q.cookie()) all.push_back({e.cookie, {&name, &e.fid}});
        }
        // The client resumes after the last cookie it received, so a page cut short must hold the
        // lowest remaining cookies. Unsorted, the entries left out could lie below that cookie and
        // would be skipped.
        std::sort(all.begin(), all.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        const bool plus = q.needrespattrschild();
        // Without a byte count, or when the model is told to ignore it, there is no limit and one
        // reply lists everything left.
        const size_t budget =
            q.has_bytecount() && !m->listingIgnoresBytecount ? q.bytecount() : SIZE_MAX;
        size_t used = kListingOverhead;
        bool eod = true;
        for (const auto& [cookie, entry] : all) {
          const size_t cost = EntryCost(*entry.first, plus);
          // With a budget of 200 the overhead takes 120, "." and ".." 28 each, which makes 176. A
          // 5-byte name would need 32 more, so the page ends there with eod false.
          if (used + cost > budget) {
            eod = false;
            break;
          }
          used += cost;
          // An entry whose object is missing is still listed, just without attributes.
          Inode* n = m->Find(*entry.second);
          ReaddirEnt* e = r->add_ent();
          ToMsg(*entry.second, e->mutable_node());
          e->set_name(*entry.first);
          e->set_cookie(cookie);
          // Volume links always carry their attributes: the client must see them as links.
          if (n != nullptr && (plus || n->type == FTVolLink)) m->FillAttr(*n, e->mutable_attr());
        }
        r->set_eod(eod);
        if (q.needrespattrsparent()) m->FillAttr(*d, r->mutable_parentattr());
        c.note = std::to_string(r->ent_size()) + " entries";
        return Done(r, 0);
      });

  // Answers a request that makes an object: the child's fid and, when asked, the attributes of
  // child and parent; setup gives the new object what its kind adds.
  auto made = [m, create](const auto& q, auto* r, int type, auto setup) {
    // create fills the parent's earlier attributes straight into the reply before it knows the
    // outcome, which is why the failure branch clears them. Callers hold m->mu.
    Inode* n = nullptr;
    const int st = create(q.parent(), q.name(), q.creds(), type,
                          q.has_sattr() ? &q.sattr() : nullptr, r->mutable_preparentattr(), &n);
    if (st != 0) {
      r->clear_preparentattr();
      if (st == kEEXIST && n != nullptr) {
        ToMsg(n->fid, r->mutable_child());
        if (q.needrespattrs()) m->FillAttr(*n, r->mutable_postchildattr());
      }
      return Done(r, st);
    }
    // Runs before the attributes are filled, so that they include what setup adds, such as a
    // symlink's size. Setup cannot refuse: by now the name is linked, so handlers check their
    // arguments before calling made.
    setup(*n);
    ToMsg(n->fid, r->mutable_child());
    if (q.needrespattrs()) {
      m->FillAttr(*n, r->mutable_postchildattr());
      m->FillAttr(*m->Find(n->parent), r->mutable_postparentattr());
    }
    return Done(r, 0);
  };
  auto nothing = [](Inode&) {};

  On<CreateRequest, CreateResponse>(
      CreateProc, [m, made, nothing](CallContext&, const CreateRequest& q, CreateResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        return made(q, r, FTRegular, nothing);
      });

  auto mkdir = [m, made, nothing](CallContext&, const MkdirRequest& q, MkdirResponse* r) {
    std::lock_guard<std::mutex> l(m->mu);
    return made(q, r, FTDirectory, nothing);
  };
  On<MkdirRequest, MkdirResponse>(MkdirSUProc, mkdir);
  On<MkdirRequest, MkdirResponse>(MkdirProc, mkdir);

  On<SymlinkRequest, SymlinkResponse>(
      SymlinkProc, [m, made](CallContext&, const SymlinkRequest& q, SymlinkResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        // The target is checked here because the setup function below runs too late to fail.
        if (q.symname().empty() || q.symname().size() > 4096) return Done(r, int{kEINVAL});
        // The capture of q by reference holds because made calls the function before it returns.
        // The size is the target's length: "../a" gives 4.
        return made(q, r, FTSymlink, [&q](Inode& n) {
          n.target = q.symname();
          n.size = q.symname().size();
        });
      });

  On<CreateDevRequest, CreateDevResponse>(
      CreateDevProc, [m, made](CallContext&, const CreateDevRequest& q, CreateDevResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        // Tested as a range, so the subtypes between FSTDevPipe and FSTDevChar are all accepted.
        if (q.subtype() < FSTDevPipe || q.subtype() > FSTDevChar) return Done(r, int{kEINVAL});
        return made(q, r, FTDevice, [&q](Inode& n) {
          n.subtype = q.subtype();
          n.major = q.major();
          n.minor = q.minor();
        });
      });

  // Removes a name: a directory only when empty and only by rmdir, anything else only by unlink.
  auto remove = [m, changeableDir](const FidMsg& parent, const std::string& name,
                                   const CredentialsMsg& c, bool dir, AttrWeakMsg* pre,
                                   AttrMsg* post) -> int {
    // Makes every check before touching the directory. The caller passes pre from its reply and
    // clears it when the result is not 0; post may be null when no attributes are wanted.
    int st = 0;
    Inode* d = changeableDir(parent, c, &st);
    if (d == nullptr) return st;
    auto it = d->entries.find(name);
    // "." and ".." can never be entries, since CheckName refuses them, so they end up here and are
    // told apart from a name that is simply absent.
    if (it == d->entries.end()) return name == "." || name == ".." ? kEINVAL : kENOENT;
    Inode* n = m->Find(it->second.fid);
    // The type checks are skipped when the entry's object is missing, so such a name can still be
    // removed.
    if (n != nullptr && dir && n->type != FTDirectory) return kENOTDIR;
    if (n != nullptr && !dir && n->type == FTDirectory) return kEISDIR;
    if (n != nullptr && dir && !n->entries.empty()) return kENOTEMPTY;
    m->FillWeak(*d, pre);
    m->Unlink(*d, name);
    if (post != nullptr) m->FillAttr(*d, post);
    return 0;
  };

  On<UnlinkRequest, UnlinkResponse>(
      UnlinkProc, [m, remove](CallContext&, const UnlinkRequest& q, UnlinkResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        const int st = remove(q.parent(), q.name(), q.creds(), false, r->mutable_preparentattr(),
                              q.needrespattrs() ? r->mutable_postparentattr() : nullptr);
        if (st != 0) r->clear_preparentattr();
        return Done(r, st);
      });

  On<RmdirRequest, RmdirResponse>(
      RmdirProc, [m, remove](CallContext&, const RmdirRequest& q, RmdirResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        const int st = remove(q.parent(), q.name(), q.creds(), true, r->mutable_preparentattr(),
                              q.needrespattrs() ? r->mutable_postparentattr() : nullptr);
        if (st != 0) r->clear_preparentattr();
        return Done(r, st);
      });

  On<RenameRequest, RenameResponse>(
      RenameProc, [m, changeableDir](CallContext&, const RenameRequest& q, RenameResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        // A container has its own master, so a rename between two containers could need two
        // servers; it is refused before any lookup.
        if (q.srcparent().cid() != q.dstparent().cid()) return Done(r, int{kEXDEV});
        int st = 0;
        Inode* from = changeableDir(q.srcparent(), q.creds(), &st);
        // The destination is looked up only when the source passed, which keeps the first failure
        // in st. Both pointers may be the same directory.
        Inode* to = from != nullptr ? changeableDir(q.dstparent(), q.creds(), &st) : nullptr;
        if (to == nullptr) return Done(r, st);
        // A bad destination name answers with its own error; for a bad source name st is 0 and the
        // answer is kEINVAL.
        if ((st = CheckName(q.dstname())) != 0 || CheckName(q.srcname()) != 0) {
          return Done(r, st != 0 ? st : int{kEINVAL});
        }
        auto it = from->entries.find(q.srcname());
        if (it == from->entries.end()) return Done(r, int{kENOENT});
        // A copy, because the entry it comes from is erased below while the fid is still needed
        // for the new link.
        const Fid moving = it->second.fid;
        Inode* n = m->Find(moving);
        if (n == nullptr) return Done(r, int{kESTALE});
        // Moving a directory into itself or below itself would cut the branch off in a loop. For
        // /a moved to /a/b/c, the climb from b reaches a and the request is refused.
        if (n->type == FTDirectory && InSubtree(m, moving, to->fid)) return Done(r, int{kEINVAL});
        auto old = to->entries.find(q.dstname());
        if (old != to->entries.end()) {
          // Both names already lead to the same object, so nothing changes and both names stay.
          if (old->second.fid == moving) return Done(r, 0);
          Inode* o = m->Find(old->second.fid);
          // A replaced object must match the moved one: a directory gives way only to a directory,
          // and only when empty.
          if (o != nullptr && o->type == FTDirectory && n->type != FTDirectory) {
            return Done(r, int{kEISDIR});
          }
          if (o != nullptr && o->type != FTDirectory && n->type == FTDirectory) {
            return Done(r, int{kENOTDIR});
          }
          if (o != nullptr && o->type == FTDirectory && !o->entries.empty()) {
            return Done(r, int{kENOTEMPTY});
          }
        }
        // No check follows from here on, so a refused rename has changed nothing. The earlier
        // attributes of both parents are taken before the first change.
        m->FillWeak(*from, r->mutable_presrcparentattr());
        m->FillWeak(*to, r->mutable_predstparentattr());
        // The replaced name goes first so that the destination is free for Link; the iterator old
        // is not used after this.
        if (old != to->entries.end()) m->Unlink(*to, q.dstname());
        // Erasing touches the map entry alone: the object lives on under its new name with its
        // link count unchanged. The source directory's times are therefore set by hand below.
        from->entries.erase(q.srcname());
        m->Link(*to, q.dstname(), moving);
        from->mtime = from->ctime = Now();
        // The ".." of a moved directory now counts for the new parent: links of 3 and 2 become 2
        // and 3. Within one directory the counts stay as they are.
        if (n->type == FTDirectory && from != to) {
          n->parent = to->fid;
          --from->nlink;
          ++to->nlink;
        }
        n->ctime = Now();
        if (q.needrespattrs()) {
          m->FillAttr(*from, r->mutable_postsrcparentattr());
          m->FillAttr(*to, r->mutable_postdstparentattr());
        }
        return Done(r, 0);
      });

  On<HardLinkRequest, HardLinkResponse>(
      HardLinkProc,
      [m, get, changeableDir](CallContext&, const HardLinkRequest& q, HardLinkResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        if (q.sourcefid().cid() != q.targetdirfid().cid()) return Done(r, int{kEXDEV});
        int st = 0;
        // The source is fetched for change because its link count and ctime are modified, not just
        // the directory.
        Inode* src = get(q.sourcefid(), true, &st);
        Inode* d = src != nullptr ? changeableDir(q.targetdirfid(), q.creds(), &st) : nullptr;
        if (d == nullptr) return Done(r, st);
        if (src->type == FTDirectory) return Done(r, int{kEPERM});
        if ((st = CheckName(q.linkname())) != 0) return Done(r, st);
        if (d->entries.count(q.linkname()) != 0) return Done(r, int{kEEXIST});
        m->FillWeak(*d, r->mutable_pretargetdirattr());
        m->Link(*d, q.linkname(), src->fid);
        // The count is raised here by hand, and before the attributes are filled, so that the
        // reply shows the new number.
        ++src->nlink;
        src->ctime = Now();
        if (q.needrespattrs()) {
          m->FillAttr(*src, r->mutable_postsourceattr());
          m->FillAttr(*d, r->mutable_posttargetdirattr());
        }
        return Done(r, 0);
      });

  On<ReadlinkRequest, ReadlinkResponse>(
      ReadlinkProc, [m, get](CallContext&, const ReadlinkRequest& q, ReadlinkResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        int st = 0;
        Inode* n = get(q.node(), false, &st);
        if (n == nullptr) return Done(r, st);
        if (n->type != FTSymlink) return Done(r, int{kEINVAL});
        r->set_symname(n->target);
        if (q.needrespattrs()) m->FillAttr(*n, r->mutable_attr());
        return Done(r, 0);
      });

  On<PathWalkRequest, PathWalkResponse>(
      PathWalkProc, [m, get](CallContext& c, const PathWalkRequest& q, PathWalkResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        int st = 0;
        Inode* cur = get(q.parent(), false, &st);
        if (cur == nullptr) return Done(r, st);
        std::vector<std::string> parts;
        // Empty components vanish: "a//b/" gives "a" and "b". An empty path gives no parts, and
        // the walk then answers with the starting object itself.
        for (size_t i = 0; i < q.path().size();) {
          const size_t j = std::min(q.path().find('/', i), q.path().size());
          if (j > i) parts.push_back(q.path().substr(i, j - i));
          i = j + 1;
        }
        // The result when no link stops the walk; the breaks below overwrite it.
        r->set_pstatus(WalkDone);
        for (size_t i = 0; i < parts.size(); ++i) {
          // The type and the search right are checked on the directory being left, once per
          // component, so the final object needs neither.
          if (cur->type != FTDirectory) return Done(r, int{kENOTDIR});
          if (!Model::Allowed(*cur, q.creds(), 1)) return Done(r, int{kEACCES});
          auto it = cur->entries.find(parts[i]);
          Inode* next = nullptr;
          if (parts[i] == ".") {
            next = cur;
          } else if (parts[i] == "..") {
            next = m->Find(cur->parent);
          } else if (it != cur->entries.end()) {
            next = m->Find(it->second.fid);
          }
          if (next == nullptr) return Done(r, int{kENOENT});
          cur = next;
          // A symlink stops the walk only when components remain after it. As the last one it is
          // the answer, with WalkDone.
          if (cur->type == FTSymlink && i + 1 < parts.size()) {
            r->set_pstatus(WalkAbortedAtSymlink);
            break;
          }
          // A volume link stops the walk even as the last component. Walking "a/vol/x/y" with vol
          // as the link answers vol as the child and "x/y" as the trail; with nothing after it the
          // trail is empty.
          if (cur->type == FTVolLink) {
            std::string trail;
            for (size_t k = i + 1; k < parts.size(); ++k) trail += (trail.empty() ? "" : "/") + parts[k];
            r->set_pstatus(WalkAbortedAtVolLink);
            r->set_trailpath(trail);
            c.note = "at volume link " + parts[i];
            break;
          }
        }
        // The child is the object where the walk stopped, which may be a link in the middle of the
        // path.
        ToMsg(cur->fid, r->mutable_child());
        if (q.needrespattrs()) m->FillAttr(*cur, r->mutable_childattr());
        return Done(r, 0);
      });

  On<GetRootRequest, GetRootResponse>(
      GetRootProc, [this, m](CallContext&, const GetRootRequest& q, GetRootResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        // The request carries a container and no fid, so Holds is asked directly instead of Get.
        const int st = Holds(q.cid(), false);
        if (st != 0) return Done(r, st);
        Volume* v = m->VolumeOf(q.cid());
        // Only the volume's root container has a root to give; another container of the same
        // volume answers kENOENT.
        if (v == nullptr || v->rootCid != q.cid()) return Done(r, int{kENOENT});
        ToMsg(m->RootOf(q.cid()), r->mutable_fid());
        return Done(r, 0);
      });

  On<GetXAttrRequest, GetXAttrResponse>(
      GetXAttrProc, [m, get](CallContext&, const GetXAttrRequest& q, GetXAttrResponse* r) {
        std::lock_guard<std::mutex> l(m->mu);
        int st = 0;
        Inode* n = get(q.node(), false, &st);
        if (n == nullptr) return Done(r, st);
        auto it = n->xattrs.find(q.name());
        // An absent attribute is kENOENT, whereas one with an empty value succeeds.
        if (it == n->xattrs.end()) return Done(r, int{kENOENT});
        r->set_value(it->second);
        return Done(r, 0);
      });
}

}  // namespace qorv::fs::sim
