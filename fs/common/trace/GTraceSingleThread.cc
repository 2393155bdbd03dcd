/*
 * Buffers trace entries in binary form in one block of memory and turns them into text when they
 * are printed. AllocEntry takes the mutex and reserves space, the caller fills the entry, and
 * FlushEntry prints what is due and releases the mutex, so the two belong together on one thread.
 * Printing goes from a walk over the ring through PrintEntry and PrintData to FormatMessage, which
 * writes to a TraceSink. Formatting a new time can rotate the log and so replace outfp, which is
 * why sinks hold its address. The written_ marks record how far each ring has been written out, so
 * that write-outs and dumps continue from there.
 */
#include "fs/common/trace/GTraceSingleThread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "fs/common/trace/FileId.h"
#include "fs/common/trace/ModuleInfo.h"
#include "fs/common/trace/PrintfFormat.h"
#include "fs/common/util/qorv_time.h"

namespace qorv::fs {

// Where printed text goes: the ring's stream (re-read at every write, since a rotation can
// replace it in the middle of a line) or a caller's buffer that may fill up.
class TraceSink {
 public:
  explicit TraceSink(FILE* const* stream) : stream_(stream) {}
  // While full_ is false, pos_ stays below cap_, so there is room for at least the NUL. A buffer
  // of size zero starts out full and is never touched.
  TraceSink(char* buf, size_t cap) : buf_(buf), cap_(cap), full_(cap == 0) {}

  void Printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (stream_ != nullptr) {
      vfprintf(*stream_, fmt, ap);
    } else if (!full_) {
      Advance(vsnprintf(buf_ + pos_, cap_ - pos_, fmt, ap));
    }
    va_end(ap);
  }

  void Write(const char* s, size_t n) {
    if (n == 0) return;
    if (stream_ != nullptr) {
      fwrite(s, 1, n, *stream_);
      return;
    }
    if (full_) return;
    // With cap_ 8 and pos_ 5 the room is 2: two bytes fit and leave pos_ at 7, while three bytes
    // are cut to two and mark the sink full.
    size_t room = cap_ - pos_ - 1;  // keep the text NUL-terminated
    memcpy(buf_ + pos_, s, n < room ? n : room);
    buf_[pos_ + (n < room ? n : room)] = 0;
    if (n >= room + 1) {
      pos_ = cap_;
      full_ = true;
    } else {
      pos_ += n;
    }
  }

  // Prints nothing for a module id outside the table or a row without the matching function. The
  // buffer variant has to return a length as snprintf does, because Advance interprets it.
  void PrintID(unsigned module, uint64_t id) {
    if (module >= ModuleCount) return;
    const moduleInfo& row = ModuleInfo[module];
    if (stream_ != nullptr) {
      if (row.printID != nullptr) row.printID(*stream_, id);
    } else if (!full_ && row.printIDBuf != nullptr) {
      Advance(row.printIDBuf(buf_ + pos_, cap_ - pos_, id));
    }
  }

  bool full() const { return full_; }
  size_t used() const { return pos_; }

 private:
  // n is what snprintf would have written given room.
  void Advance(int n) {
    if (n < 0) return;
    // A result equal to the remaining space already means a cut, since the NUL needs one byte:
    // with 6 bytes left, n = 6 stored only 5 characters. An output error, n below zero, leaves the
    // position unchanged.
    if (static_cast<size_t>(n) >= cap_ - pos_) {
      pos_ = cap_;
      full_ = true;
    } else {
      pos_ += static_cast<size_t>(n);
    }
  }

  FILE* const* stream_ = nullptr;
  char* buf_ = nullptr;
  size_t cap_ = 0;
  size_t pos_ = 0;
  bool full_ = false;
};

namespace {

// One argument of a stored entry, in the order the format consumes them.
struct TraceArg {
  // Selects the member that counts: str for a string, word for an integer or pointer value.
  bool isString;
  uint64_t word;
  const char* str;
};

// Passes each star as an int before the value, as printf requires for a width or precision given
// by '*'. V must be exactly the type the directive names, because variadic arguments are not
// converted to fit it.
template <class V>
void EmitValue(TraceSink& out, const char* directive, unsigned stars, const int* star, V v) {
  switch (stars) {
    case 0:
      out.Printf(directive, v);
      break;
    case 1:
      out.Printf(directive, star[0], v);
      break;
    default:
      out.Printf(directive, star[0], star[1], v);
      break;
  }
}

// Prints fmt with stored arguments, handing each conversion a value of the type it expects.
// Stops at the first conversion without a fitting argument, so a damaged entry never makes
// printf read a word as a string.
void FormatMessage(TraceSink& out, const char* fmt, const TraceArg* args, unsigned n) {
  using fmtcheck::ArgKind;
  unsigned next = 0;
  const char* lit = fmt;
  const char* p = fmt;
  while (*p) {
    if (*p != '%') {
      ++p;
      continue;
    }
    // Literal text goes out before the conversion is checked, so a message that stops early still
    // shows everything up to that point.
    out.Write(lit, static_cast<size_t>(p - lit));
    fmtcheck::Conversion c = fmtcheck::ParseConversion(p);
    char directive[32];
    // Stored arguments are only words and strings, so a floating-point conversion has nothing to
    // print. %m would take no argument and show errno as of printing time, not as of the traced
    // event. The length test leaves a byte in directive for the NUL.
    if (c.len == 0 || c.len >= sizeof(directive) || c.kind == ArgKind::Bad || c.conv == 'm' ||
        c.kind == ArgKind::Double) {
      return;
    }
    if (c.kind == ArgKind::NoArg) {
      out.Write("%", 1);
    } else {
      int star[2] = {0, 0};
      // Stars consume their arguments before the value does: "%*d" with the words 5 and 42 prints
      // 42 in a field five wide.
      for (unsigned s = 0; s < c.stars; ++s) {
        if (next >= n || args[next].isString) return;
        star[s] = static_cast<int>(args[next++].word);
      }
      if (next >= n) return;
      const TraceArg& a = args[next++];
      // A string conversion needs a string and an integer conversion a word. %p accepts both,
      // since it prints an address without reading through it.
      if (a.isString != (c.kind == ArgKind::String) && c.kind != ArgKind::Pointer) return;
      memcpy(directive, p, c.len);
      directive[c.len] = 0;
      switch (c.kind) {
        case ArgKind::String:
          EmitValue(out, directive, c.stars, star, a.str);
          break;
        case ArgKind::Pointer:
          EmitValue(out, directive, c.stars, star,
                    a.isString ? static_cast<const void*>(a.str)
                               : reinterpret_cast<const void*>(static_cast<uintptr_t>(a.word)));
          break;
        case ArgKind::Int:
          // Keeps the low 32 bits, so a word with all bits set prints as -1 under %d.
          EmitValue(out, directive, c.stars, star, static_cast<int>(a.word));
          break;
        default:  // Long, by its length modifier
          switch (c.length) {
            case 'L':
              EmitValue(out, directive, c.stars, star, static_cast<long long>(a.word));
              break;
            case 'j':
              EmitValue(out, directive, c.stars, star, static_cast<intmax_t>(a.word));
              break;
            case 'z':
              EmitValue(out, directive, c.stars, star, static_cast<size_t>(a.word));
              break;
            case 't':
              EmitValue(out, directive, c.stars, star, static_cast<ptrdiff_t>(a.word));
              break;
            default:
              EmitValue(out, directive, c.stars, star, static_cast<long>(a.word));
              break;
          }
          break;
      }
    }
    p += c.len;
    lit = p;
  }
  out.Write(lit, static_cast<size_t>(p - lit));
}

// Upper limit for integers in one entry; it also sizes the argument array in PrintData.
constexpr uint32_t kMaxIntWords = 16;

}  // namespace

// Indexed by level, so the order must follow TraceLevel.
const char* const LevelInfo[static_cast<int>(TraceLevel::Total)] = {"FATAL", "ERROR", "WARN",
                                                                     "INFO", "DEBUG"};

std::atomic<TraceClockFn> g_traceClock{nullptr};

// Relaxed order covers the pointer alone; data the function reads must be made visible to other
// threads by other means.
void SetTraceClock(TraceClockFn fn) { g_traceClock.store(fn, std::memory_order_relaxed); }

GTraceSingleThread::GTraceSingleThread() = default;

// Entries still in the ring are not printed here; DumpOnExit or Dump has to run first if they are
// wanted.
GTraceSingleThread::~GTraceSingleThread() {
  if (writer_.joinable()) {
    {
      // Setting the flag under the writer's mutex prevents the wake-up from falling between its
      // check of the flag and its wait. The join must come before the stream and rings are
      // released, since the writer uses both.
      std::lock_guard<std::mutex> lock(writerMtx_);
      stopWriter_ = true;
    }
    writerCv_.notify_all();
    writer_.join();
  }
  if (outfp != nullptr && outfp != stderr) fclose(outfp);
  free(inMemBuffer_);
  free(inMemBufferOld_);
}

void GTraceSingleThread::Lock() {
  traceMtx_.lock();
  // Relaxed order is enough: DumpOnExit only asks whether the calling thread is the owner, and a
  // thread sees its own stores in order. The id is set after locking and cleared before unlocking,
  // so only the holder writes it.
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void GTraceSingleThread::Unlock() {
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  traceMtx_.unlock();
}

bool GTraceSingleThread::OpenLogFile(const char* mode) {
  outfp = fopen(logFileName, mode);
  if (outfp == nullptr) return false;
  // The permissions fopen gives a new file depend on the umask, so they are set explicitly. A
  // failure is reported but does not stop logging.
  if (fchmod(fileno(outfp), 0644) != 0) {
    int err = errno;
    fprintf(stderr, "Failed to set permissions to file %s, err %s %d\n", logFileName,
            strerror(err), err);
  }
  return true;
}

// Takes no lock, so it must finish before other threads use the ring.
int GTraceSingleThread::Initialize(uint32_t size, GTraceMode mode, bool isFileClient,
                                   const char* logFile, int maxLogSize, GTrace* gt,
                                   uint32_t maxstrlen) {
  flushBufferSize_ = FlushBufferSize;
  gt_ = gt;
  // A slot holds whole words, and four slots or two slots and 16 integers must fit the
  // 8-bit entry length.
  maxstrlen = maxstrlen / 8 * 8;
  // For example, 100 becomes 96. The limit of 504 bytes is 63 words, so four slots take 252 words;
  // at 512 bytes they would take 256 and overflow the 8-bit length.
  maxstrlen_bytes_ = maxstrlen < 8 ? 8 : (maxstrlen > 504 ? 504 : maxstrlen);
  if (size < MinBufSize) size = MinBufSize;
  if (logFile != nullptr) {
    snprintf(logFileName, sizeof(logFileName), "%s", logFile);
    if (!OpenLogFile("a")) {
      fprintf(stderr, "ERROR(%s) Failed to create log file %s for trace buffer\n",
              strerror(errno), logFileName);
      fflush(stderr);
      return 22;
    }
    // The buffer has to be set before the first output on the stream. With full buffering, text
    // reaches the file when the buffer fills or on fflush.
    setvbuf(outfp, nullptr, _IOFBF, flushBufferSize_);
    // Starting at the limit makes the first check measure the file at once, which matters when
    // appending to one that is already large.
    lineCount_ = LinesPerSizeCheck;
    shouldRotateLog_ = true;
    // A total of 10240 MiB gives 5 files of 2048 MiB and 20480 gives 10 of the same size. A total
    // of 3 divides to 0 and is raised to 1 MiB per file.
    maxNumOfLogFiles_ = maxLogSize <= 10240 ? 5 : maxLogSize / 2048;
    maxSizePerLogFile_ = maxLogSize / maxNumOfLogFiles_;
    if (maxSizePerLogFile_ <= 0) maxSizePerLogFile_ = 1;
  } else {
    outfp = stderr;
    setvbuf(stderr, nullptr, _IOFBF, flushBufferSize_);
    shouldRotateLog_ = false;
  }
  inMemBuffer_ = nullptr;
  inMemBufferOld_ = nullptr;
  header_ = nullptr;
  next_ = current_ = prev_ = 0;
  oldCurrent_ = oldPrev_ = oldTraceBufSize_ = 0;
  written_ = oldWritten_ = 0;
  haveLocalHour_ = false;
  havePrevTime_ = false;
  prevTimeBuffer_[0] = 0;
  traceBufSize_ = size;
  mode_ = static_cast<uint8_t>(mode);
  return 0;
}

void GTraceSingleThread::SetHeader(const Header* header) {
  Lock();
  header_ = header;
  Unlock();
}

// On success the mutex stays locked until FlushEntry; each null return has released it, so
// FlushEntry must not follow one.
GTraceSingleThread::Entry* GTraceSingleThread::AllocEntry(uint32_t length, uint64_t** payload) {
  Lock();
  if (inMemBuffer_ == nullptr) {
    inMemBuffer_ = static_cast<char*>(malloc(traceBufSize_));
    if (inMemBuffer_ == nullptr) {
      fprintf(stderr, "ERROR Failed to allocate %u for trace buffer\n", traceBufSize_);
      fflush(stderr);
      Unlock();
      return nullptr;
    }
  }
  // 64-bit sums: a ring near 4 GiB must not wrap the offset.
  uint64_t need = EntryHeaderLen + 8ull * length;
  uint64_t end = current_ + need;
  // Entries never wrap around the end; the ring is printed and restarted at offset 0 instead. With
  // 1024 bytes and 10 payload words an entry needs 128 bytes, so seven fit, and the eighth, which
  // would end at exactly 1024, triggers the dump.
  if (end >= traceBufSize_) {
    DumpLocked(true);
    end = need;
  }
  // Even an empty ring may be too small for the entry, and the entry's length field holds at most
  // 255 words.
  if (length > 255 || end >= traceBufSize_) {
    Unlock();
    return nullptr;
  }
  Entry* e = reinterpret_cast<Entry*>(inMemBuffer_ + current_);
  e->prevEntry = prev_;
  e->nextEntry = static_cast<uint32_t>(end);
  e->length = static_cast<uint8_t>(length);
  // prev_ is the start of the newest entry, from which Print walks backwards, and current_ is the
  // offset just behind it.
  prev_ = current_;
  current_ = static_cast<uint32_t>(end);
  *payload = reinterpret_cast<uint64_t*>(e + 1);
  return e;
}

void GTraceSingleThread::FlushEntry(Entry* entry, uint64_t* payload, bool forceFlush) {
  // What goes wrong must be in the file at once, not when the ring next fills.
  const bool urgent = entry->level <= static_cast<uint8_t>(TraceLevel::Warn);
  if (mode_ == static_cast<uint8_t>(GTraceMode::CONTINUOUS)) {
    TraceSink out(&outfp);
    // An entry of type 23 is printed here as bare text, without time, level or tag; the ring walks
    // print it with them.
    PrintEntry(out, entry, entry->type == 23);
    // Flushed before the mutex goes: a rotation may close the stream once it is released.
    if (forceFlush || urgent) fflush(outfp);
  } else if (forceFlush) {
    DumpLocked(true);
  } else if (urgent) {
    WritePendingLocked();
  }
  Unlock();
}

void GTraceSingleThread::WritePending() {
  Lock();
  WritePendingLocked();
  Unlock();
}

void GTraceSingleThread::WritePendingLocked() {
  if (outfp == nullptr) return;
  // In CONTINUOUS mode every entry was printed when it was written.
  if (mode_ != static_cast<uint8_t>(GTraceMode::CONTINUOUS)) {
    TraceSink out(&outfp);
    // The replaced ring holds the older entries, so it goes first. Both rings are left in place
    // and only the marks move: with written_ 256 and current_ 640, the entries from 256 on are
    // printed and the mark becomes 640.
    if (inMemBufferOld_ != nullptr && oldWritten_ < oldCurrent_) {
      WalkOldestFirst(out, inMemBufferOld_, oldWritten_, oldCurrent_);
      oldWritten_ = oldCurrent_;
    }
    if (inMemBuffer_ != nullptr && written_ < current_) {
      WalkOldestFirst(out, inMemBuffer_, written_, current_);
      written_ = current_;
    }
  }
  fflush(outfp);
}

void GTraceSingleThread::StartPeriodicWrite(int periodMillis) {
  // A second call while the writer exists does nothing.
  if (writer_.joinable()) return;
  // The writer takes no signals: a process that waits for its signals in one thread with the
  // others blocked (the monitor) must not have them handled on a thread that is not waiting.
  sigset_t all, old;
  sigfillset(&all);
  // A new thread inherits the mask of its creator, so everything is blocked just for the creation
  // and the caller's own mask is restored afterwards.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  writer_ = std::thread([this, periodMillis] {
    std::unique_lock<std::mutex> lock(writerMtx_);
    // The wait returns false on a timeout, which leads to a write, and true once stopWriter_ is
    // set. WritePending runs with writerMtx_ held, so the order is writerMtx_ before traceMtx_;
    // taking them the other way round could deadlock.
    while (!writerCv_.wait_for(lock, std::chrono::milliseconds(periodMillis),
                               [this] { return stopWriter_; })) {
      WritePending();
    }
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void GTraceSingleThread::Dump(bool shouldLock, bool needsFlush) {
  // The mutex is not recursive, so a caller that already holds it must pass false.
  if (shouldLock) Lock();
  DumpLocked(needsFlush);
  if (shouldLock) Unlock();
}

void GTraceSingleThread::DumpOnExit() {
  // Locking again on the owning thread would block forever, so the exit path first checks for that
  // case.
  if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    // This thread is inside the ring; its newest entry may be half filled.
    if (outfp != nullptr) fflush(outfp);
    return;
  }
  Lock();
  if (outfp != nullptr) DumpLocked(true);
  Unlock();
}

// The caller must hold the mutex. Clearing the offsets with the pointer leaves no stale range to
// walk, and having no old ring is fine.
void GTraceSingleThread::FreeOldRing() {
  free(inMemBufferOld_);
  inMemBufferOld_ = nullptr;
  oldTraceBufSize_ = oldCurrent_ = oldPrev_ = oldWritten_ = 0;
}

void GTraceSingleThread::WalkOldestFirst(TraceSink& out, const char* ring, uint32_t from,
                                         uint32_t end) {
  for (uint32_t off = from; off < end;) {
    const Entry* e = reinterpret_cast<const Entry*>(ring + off);
    // The next offset must move forward and stay within the used part; otherwise a damaged entry
    // could loop forever or lead outside the ring.
    if (e->nextEntry <= off || e->nextEntry > end) break;
    PrintEntry(out, e, false);
    off = e->nextEntry;
  }
}

void GTraceSingleThread::WalkNewestFirst(TraceSink& out, const char* ring, uint32_t newest,
                                         uint32_t end) {
  for (uint32_t off = newest; off < end && !out.full();) {
    const Entry* e = reinterpret_cast<const Entry*>(ring + off);
    PrintEntry(out, e, false);
    // The first entry sits at offset 0 and stores 0 as its predecessor, so offset 0 ends the walk.
    // An offset that does not decrease is treated as damage and ends it too.
    if (off == 0 || e->prevEntry >= off) break;
    off = e->prevEntry;
  }
}

void GTraceSingleThread::DumpLocked(bool needsFlush) {
  if (mode_ == static_cast<uint8_t>(GTraceMode::CONTINUOUS)) {
    // Every entry was printed when it was written.
    FreeOldRing();
    current_ = next_ = prev_ = written_ = 0;
    fflush(outfp);
    return;
  }
  dumping_ = true;
  TraceSink out(&outfp);
  // Entries already written out are not printed twice.
  if (inMemBufferOld_ != nullptr) {
    WalkOldestFirst(out, inMemBufferOld_, oldWritten_, oldCurrent_);
    FreeOldRing();
  }
  if (inMemBuffer_ != nullptr) WalkOldestFirst(out, inMemBuffer_, written_, current_);
  // All offsets restart together; the memory is kept for the next entries.
  current_ = next_ = prev_ = written_ = 0;
  if (needsFlush) fflush(outfp);
  dumping_ = false;
}

int GTraceSingleThread::Print(char* buf, uint32_t length) {
  if (buf == nullptr || length == 0) return 0;
  Lock();
  TraceSink out(buf, length);
  // Leaves an empty string in the buffer if there is nothing to print.
  buf[0] = 0;
  if (header_ != nullptr) PrintHeader(out, TimeText(header_->startTime));
  // prev_ is the newest entry of the current ring, and the replaced ring is older, so the output
  // runs from new to old across both. An empty ring has current_ at 0 and prints nothing.
  if (inMemBuffer_ != nullptr) WalkNewestFirst(out, inMemBuffer_, prev_, current_);
  if (inMemBufferOld_ != nullptr) WalkNewestFirst(out, inMemBufferOld_, oldPrev_, oldCurrent_);
  // With a length of 100, a text of 99 characters fits and returns 99; a longer one is cut and
  // returns 100.
  int written = out.full() ? static_cast<int>(length) : static_cast<int>(out.used());
  Unlock();
  return written;
}

int GTraceSingleThread::Resize(uint32_t size) {
  if (size < MinBufSize) return 22;
  Lock();
  if (size == traceBufSize_) {
    Unlock();
    return 0;
  }
  // Allocated before any state changes, so a failure leaves the current ring as it was.
  char* ring = static_cast<char*>(malloc(size));
  if (ring == nullptr) {
    fprintf(stderr, "ERROR Failed to allocate new buffer of size %u while resizing\n", size);
    Unlock();
    return 12;
  }
  // Only one replaced ring is kept, so one left over from an earlier resize is released here.
  free(inMemBufferOld_);
  inMemBufferOld_ = inMemBuffer_;
  oldTraceBufSize_ = traceBufSize_;
  // The old ring takes its offsets and its written mark along, so a later write-out continues
  // where it stopped. If no entry has allocated a ring yet, there is nothing to keep.
  oldCurrent_ = inMemBuffer_ != nullptr ? current_ : 0;
  oldPrev_ = inMemBuffer_ != nullptr ? prev_ : 0;
  oldWritten_ = inMemBuffer_ != nullptr ? written_ : 0;
  inMemBuffer_ = ring;
  traceBufSize_ = size;
  current_ = next_ = prev_ = written_ = 0;
  fprintf(outfp, "****** Resizing trace buffer new size is %u bytes.\n", size);
  fflush(outfp);
  Unlock();
  return 0;
}

void GTraceSingleThread::SetMode(GTraceMode mode) {
  Lock();
  if (static_cast<uint8_t>(mode) != mode_) {
    fflush(outfp);
    // The dump must come before mode_ changes, because DumpLocked in CONTINUOUS mode empties the
    // ring without printing.
    if (mode == GTraceMode::CONTINUOUS) DumpLocked(true);
    mode_ = static_cast<uint8_t>(mode);
  }
  Unlock();
}

void GTraceSingleThread::Reset() {
  Lock();
  // written_ has to go back with current_: a mark left at 640 would make new entries below that
  // offset count as already written.
  current_ = next_ = prev_ = written_ = 0;
  Unlock();
}

uint32_t GTraceSingleThread::UsedBytes() {
  Lock();
  uint32_t used = current_;
  Unlock();
  return used;
}

void GTraceSingleThread::PrintEntry(TraceSink& out, const Entry* e, bool messageOnly) {
  if (!messageOnly) {
    // Called before any of the line is printed, so a rotation it causes puts the whole line into
    // the new file. The program's own tag takes precedence over the module name.
    const char* time = TimeText(e->timestamp);
    const char* tag = (header_ != nullptr && header_->custmsg != nullptr) ? header_->custmsg
                      : e->module < ModuleCount                           ? ModuleInfo[e->module].name
                                                                          : "?";
    out.Printf("%s %s %s %s:%u ", time, LevelName(e->level), tag, FileIdPath(e->source.fileId),
               static_cast<unsigned>(e->source.lineNo));
    out.PrintID(e->module, e->userDefID);
  }
  PrintData(out, e);
  out.Write("\n", 1);
}

// Payload shapes by type (S = words of one string slot, k = integer words):
//   0 none; 1..16 k = type integers; 17 one slot + k (0..16); 18 two slots + k (0..16);
//   19 four slots; 20 three slots; 21 one slot + k (1..16), printed integers first;
//   22 two slots + k (1..16), printed integers first; 23 a text, passed as the one argument.
// String slots always come first in the payload.
void GTraceSingleThread::PrintData(TraceSink& out, const Entry* e) {
  if (e->fmt == nullptr) return;
  const uint64_t* payload = reinterpret_cast<const uint64_t*>(e + 1);
  const uint32_t s = maxstrlen_bytes_ / 8;
  const uint32_t len = e->length;
  TraceArg args[4 + kMaxIntWords];
  unsigned n = 0;
  bool ok = true;
  auto strings = [&](uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      const char* slot = reinterpret_cast<const char*>(payload + i * s);
      // The last byte of each slot must be NUL, so that printing cannot run past the slot. One
      // slot that fails suppresses the whole message.
      ok = ok && slot[s * 8 - 1] == 0;
      args[n++] = {true, 0, slot};
    }
  };
  auto ints = [&](uint32_t from, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) args[n++] = {false, payload[from + i], nullptr};
  };
  // Integer words behind `slots` string slots, if their count is within [lo, 16].
  auto intsAfter = [&](uint32_t slots, uint32_t lo) -> int {
    // The first test must come first, since the unsigned subtraction would wrap. With 8-word
    // slots, two slots and a length of 19, three integers remain.
    if (len < slots * s || len - slots * s < lo || len - slots * s > kMaxIntWords) return -1;
    return static_cast<int>(len - slots * s);
  };
  int k = 0;
  switch (e->type) {
    case 0:
      break;
    case 17:
    case 18:
      if ((k = intsAfter(e->type - 16u, 0)) < 0) return;
      strings(e->type - 16u);
      ints((e->type - 16u) * s, static_cast<uint32_t>(k));
      break;
    case 19:
    case 20:
      if (len < (e->type == 19 ? 4 : 3) * s) return;
      strings(e->type == 19 ? 4 : 3);
      break;
    case 21:
    case 22:
      if ((k = intsAfter(e->type - 20u, 1)) < 0) return;
      // The arguments are gathered in the order the format consumes them, integers before strings,
      // although the slots lie first in the payload.
      ints((e->type - 20u) * s, static_cast<uint32_t>(k));
      strings(e->type - 20u);
      break;
    case 23: {
      const char* text = reinterpret_cast<const char*>(payload);
      // The text must end within the payload; without a NUL there, nothing of it is printed.
      if (len == 0 || memchr(text, 0, len * 8u) == nullptr) return;
      args[n++] = {true, 0, text};
      break;
    }
    default:
      // For types 1 to 16 the type is itself the number of integers. Types above 23 also arrive
      // here and are rejected by the first test.
      if (e->type > kMaxIntWords || len < e->type) return;
      ints(0, e->type);
      break;
  }
  if (ok) FormatMessage(out, e->fmt, args, n);
}

// Takes the time as finished text, because RotateLog calls it from inside FormatTime, where
// another call to TimeText would re-enter the formatting.
void GTraceSingleThread::PrintHeader(TraceSink& out, const char* timeText) {
  if (header_ == nullptr) return;
  const Header& h = *header_;
  out.Printf("%s Program: %s on Host: %s IP: %u.%u.%u.%u, Port: %u, PID: %u\n", timeText,
             h.program != nullptr ? h.program : "NULL", h.hostname != nullptr ? h.hostname : "NULL",
             (h.ip >> 24) & 0xff, (h.ip >> 16) & 0xff, (h.ip >> 8) & 0xff, h.ip & 0xff, h.port,
             h.pid);
}

const char* GTraceSingleThread::TimeText(const struct timeval& tv) {
  // 123456 microseconds become 1234. prevTime_.tv_usec holds this reduced value, so entries within
  // the same tenth of a millisecond reuse the formatted text.
  long tenThousandths = static_cast<long>(tv.tv_usec) / 100;
  if (!havePrevTime_ || prevTime_.tv_sec != tv.tv_sec || prevTime_.tv_usec != tenThousandths) {
    FormatTime(tv.tv_sec, tenThousandths);
  }
  return prevTimeBuffer_;
}

void GTraceSingleThread::FormatTime(time_t sec, long tenThousandths) {
  struct tm t = GetLocalTime(sec);
  // With a four-digit year the text has 24 characters, which with the NUL exactly fills the
  // 25-byte buffer.
  snprintf(prevTimeBuffer_, sizeof(prevTimeBuffer_), "%04u-%02u-%02u %02u:%02u:%02u,%04lu",
           unsigned(t.tm_year + 1900), unsigned(t.tm_mon + 1), unsigned(t.tm_mday),
           unsigned(t.tm_hour), unsigned(t.tm_min), unsigned(t.tm_sec),
           static_cast<unsigned long>(tenThousandths));
  // Rotation comes after the formatting, since the header line of the new file uses the text in
  // prevTimeBuffer_.
  if (shouldRotateLog_ && IsLogFileReachedLimit()) RotateLog();
  prevTime_.tv_sec = sec;
  prevTime_.tv_usec = tenThousandths;
  havePrevTime_ = true;
}

// Local time is converted once an hour; within the hour only minutes and seconds move.
struct tm GTraceSingleThread::GetLocalTime(time_t sec) {
  // A time before the cached hour wraps to a huge unsigned value and so forces a new conversion.
  uint64_t diff = static_cast<uint64_t>(sec - previousLocalHourVal_);
  if (!haveLocalHour_ || diff >= 3600) {
    struct tm full {};
    if (qorv_localtime_r(&sec, &full) == nullptr) return full;
    previousHour_ = full;
    previousHour_.tm_min = 0;
    previousHour_.tm_sec = 0;
    // For 10:42:07 this subtracts 2527 seconds to get the start of the hour. A minute later the
    // difference is 2587, which gives minute 43 and second 7 without another conversion.
    previousLocalHourVal_ = sec - (full.tm_min * 60 + full.tm_sec);
    haveLocalHour_ = true;
    return full;
  }
  struct tm t = previousHour_;
  t.tm_min = static_cast<int>(diff / 60);
  t.tm_sec = static_cast<int>(diff % 60);
  return t;
}

bool GTraceSingleThread::IsLogFileReachedLimit() {
  // Counts newly formatted times rather than lines, because entries that reuse the cached text do
  // not get here. This keeps fstat to a rare call.
  if (lineCount_ < LinesPerSizeCheck) {
    ++lineCount_;
    return false;
  }
  lineCount_ = 0;
  struct stat st;
  int fd = outfp != nullptr ? fileno(outfp) : -1;
  if (fd <= 0 || fstat(fd, &st) != 0) return false;
  // Whole MiB are compared, so a limit of 1 is reached at 1048576 bytes.
  return st.st_size / 1048576 >= maxSizePerLogFile_;
}

void GTraceSingleThread::RenameOldLogFiles() {
  char from[sizeof(logFileName) + 16];
  char to[sizeof(logFileName) + 16];
  // Runs from the highest number down so that no backup is overwritten before it has moved. With 5
  // files, .3 becomes .4, then .2 becomes .3 and .1 becomes .2, which frees .1 for the current
  // file; the former .4 is replaced.
  for (int i = maxNumOfLogFiles_ - 2; i >= 1; --i) {
    snprintf(from, sizeof(from), "%s.%d", logFileName, i);
    snprintf(to, sizeof(to), "%s.%d", logFileName, i + 1);
    rename(from, to);  // a backup that does not exist yet is fine
  }
}

// Standard output and error that wrote into the rotated file follow it to the new one.
void GTraceSingleThread::MoveStandardStreams(dev_t dev, ino_t ino) {
  int fd = fileno(outfp);
  for (int std_fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st;
    // Device and inode identify the rotated file even under its new name. A standard stream that
    // points elsewhere is left alone.
    if (fstat(std_fd, &st) != 0 || st.st_dev != dev || st.st_ino != ino) continue;
    // Text still buffered belongs to the old file, so it is flushed before the descriptor is
    // redirected.
    fflush(std_fd == STDOUT_FILENO ? stdout : stderr);
    dup2(fd, std_fd);
  }
}

void GTraceSingleThread::RotateLog() {
  if (rotationInProgress_) return;
  rotationInProgress_ = 1;
  struct stat old {};
  // The identity of the file must be read before it is closed, for the comparison in
  // MoveStandardStreams.
  bool haveOld = fstat(fileno(outfp), &old) == 0;
  fflush(outfp);
  fclose(outfp);
  outfp = nullptr;
  RenameOldLogFiles();
  char backup[sizeof(logFileName) + 16];
  snprintf(backup, sizeof(backup), "%s.1", logFileName);
  bool renamed = rename(logFileName, backup) == 0;
  if (!renamed) {
    fprintf(stderr, "ERROR (%s) Failed to rotate logfile %s to new logfile %s\n", strerror(errno),
            logFileName, backup);
    fflush(stdout);
    fflush(stderr);
  }
  // If the rename failed, the old contents are still under this name, so the file is opened for
  // appending instead of being truncated.
  if (!OpenLogFile(renamed ? "w" : "a")) {
    fprintf(stderr, "ERROR(%s) Failed to create log file %s for trace buffer\n", strerror(errno),
            logFileName);
    fflush(stdout);
    fflush(stderr);
    // Without a log file the output continues on standard error, and rotation is switched off
    // because there is no file of its own left to rotate.
    outfp = stderr;
    shouldRotateLog_ = false;
  } else {
    setvbuf(outfp, nullptr, _IOFBF, flushBufferSize_);
    if (renamed && haveOld) MoveStandardStreams(old.st_dev, old.st_ino);
  }
  if (renamed) {
    TraceSink out(&outfp);
    PrintHeader(out, prevTimeBuffer_);
  }
  rotationInProgress_ = 0;
}

}  // namespace qorv::fs
