#pragma once
// The process's binary trace ring and the log file it owns. Writers copy arguments into
// fixed-layout entries without formatting; text is produced only when entries are printed:
// when the ring is full, on a FATAL entry, on request, and per entry in CONTINUOUS mode.
// Entries not yet in the file are also written out (and stay in the ring) at every WARN,
// ERROR and FATAL entry and, with the periodic write started, at least once a second, so that
// the file always shows what happened. The log file rotates by size with numbered backups.
#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "fs/common/trace/TraceTypes.h"

namespace qorv::fs {

class GTrace;
class TraceSink;

class GTraceSingleThread {
 public:
  struct SourceInfo {
    uint16_t fileId;  // row of FileIdInfo
    uint16_t lineNo;  // source line
  };

  // Header of one entry; its payload of `length` 8-byte words follows it in the ring.
  struct Entry {
    uint8_t level;       // TraceLevel
    uint8_t module;      // Module id 0..93
    uint8_t length;      // payload words
    uint8_t type;        // payload shape, see PrintData in the .cc
    SourceInfo source;
    uint32_t nextEntry;  // ring offset just behind this entry
    uint32_t prevEntry;  // offset of the entry written before; 0 for the first after a reset
    struct timeval timestamp;  // when the entry was filled
    uint64_t userDefID;        // printed by the module's print-id function
    const char* fmt;           // a string literal of the program, never copied
  };

  // Data of the header line. hostname, ip and port are never filled in this system.
  struct Header {
    const char* hostname;
    uint32_t ip;  // IPv4, host order
    uint32_t port;
    uint32_t pid;
    const char* program;
    const char* custmsg;  // program tag printed in every line, e.g. "tetherd[4242]"
    struct timeval startTime;
  };

  static constexpr uint32_t EntryHeaderLen = 48;
  static constexpr uint32_t MinBufSize = 1024;
  static constexpr uint32_t FlushBufferSize = 4096;
  static constexpr int LinesPerSizeCheck = 10000;

  GTraceSingleThread();
  ~GTraceSingleThread();
  GTraceSingleThread(const GTraceSingleThread&) = delete;
  GTraceSingleThread& operator=(const GTraceSingleThread&) = delete;

  // Sets the ring up; the memory is allocated by the first entry. size in bytes (raised to
  // 1024), logFile a path or null for standard error, maxLogSize in MiB, maxstrlen the size of
  // one string slot. Returns 0, or 22 when the log file cannot be created.
  int Initialize(uint32_t size, GTraceMode mode, bool isFileClient, const char* logFile,
                 int maxLogSize, GTrace* gt, uint32_t maxstrlen);

  // Reserves an entry with `length` payload words and returns it with the ring's mutex HELD;
  // *payload receives the payload's address. The caller fills the entry and calls FlushEntry
  // next on the same thread. Returns null (mutex released) when there is no ring memory.
  Entry* AllocEntry(uint32_t length, uint64_t** payload);

  // Completes an entry from AllocEntry and releases the mutex. forceFlush (FATAL entries)
  // prints the whole ring in DEFAULT mode and flushes the stream; a WARN or ERROR entry
  // writes out the entries not yet in the file, itself last, and flushes the stream.
  void FlushEntry(Entry* entry, uint64_t* payload, bool forceFlush);

  // Writes the entries not yet in the file to it, oldest first, and flushes the stream; the
  // entries stay in the ring for Print and are not printed again by a dump.
  void WritePending();
  // Runs WritePending every periodMillis on a thread of the ring's own, until the ring is
  // destroyed. Once per ring.
  void StartPeriodicWrite(int periodMillis);

  // Prints the held entries oldest first (a replaced ring first) and empties the ring.
  // shouldLock: the caller does not hold the mutex.
  void Dump(bool shouldLock, bool needsFlush);

  // Writes the header line and the held entries, newest first, into buf; the entries stay.
  // Returns the bytes written, or length when the buffer filled up (the last line may be cut).
  int Print(char* buf, uint32_t length);

  // Replaces the ring by a new one of size bytes, keeping the old one until it is printed.
  // Returns 0, 22 (below 1024) or 12 (no memory).
  int Resize(uint32_t size);

  void SetMode(GTraceMode mode);

  // Discards the held entries of the current ring without printing them.
  void Reset();

  // Prints what the ring holds from any state: at exit and before a fatal assertion aborts.
  // Safe on the thread that holds the mutex.
  void DumpOnExit();

  // Header of the header line; the object must outlive the ring.
  void SetHeader(const Header* header);

  // The output stream, held under the ring's mutex for one plain log line.
  class StreamLock {
   public:
    explicit StreamLock(GTraceSingleThread& ring) : ring_(ring) { ring_.Lock(); }
    ~StreamLock() { ring_.Unlock(); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;
    FILE* stream() const { return ring_.outfp; }

   private:
    GTraceSingleThread& ring_;
  };

  uint32_t MaxStrLen() const { return maxstrlen_bytes_; }
  uint32_t BufSize() const { return traceBufSize_; }
  GTraceMode Mode() const { return static_cast<GTraceMode>(mode_); }
  int MaxNumOfLogFiles() const { return maxNumOfLogFiles_; }
  int MaxSizePerLogFile() const { return maxSizePerLogFile_; }
  // Bytes of the current ring in use (offset of the next entry); takes the mutex.
  uint32_t UsedBytes();

 private:
  friend class TraceSink;

  void Lock();
  void Unlock();
  void DumpLocked(bool needsFlush);
  void WritePendingLocked();
  void FreeOldRing();
  void PrintEntry(TraceSink& out, const Entry* e, bool messageOnly);
  void PrintData(TraceSink& out, const Entry* e);
  void PrintHeader(TraceSink& out, const char* timeText);
  const char* TimeText(const struct timeval& tv);
  void FormatTime(time_t sec, long tenThousandths);
  struct tm GetLocalTime(time_t sec);
  bool IsLogFileReachedLimit();
  void RotateLog();
  void RenameOldLogFiles();
  bool OpenLogFile(const char* mode);
  void MoveStandardStreams(dev_t dev, ino_t ino);
  void WalkOldestFirst(TraceSink& out, const char* ring, uint32_t from, uint32_t end);
  void WalkNewestFirst(TraceSink& out, const char* ring, uint32_t newest, uint32_t end);

  char* inMemBuffer_ = nullptr;
  char* inMemBufferOld_ = nullptr;
  uint32_t maxstrlen_bytes_ = 64;
  uint32_t traceBufSize_ = 0;
  uint32_t oldTraceBufSize_ = 0;
  uint32_t next_ = 0;
  uint32_t current_ = 0;
  uint32_t prev_ = 0;
  uint32_t oldCurrent_ = 0;
  uint32_t oldPrev_ = 0;
  // Offsets below which the entries of the current and the replaced ring are in the file.
  uint32_t written_ = 0;
  uint32_t oldWritten_ = 0;
  const Header* header_ = nullptr;
  uint8_t mode_ = 0;
  FILE* outfp = nullptr;
  std::mutex traceMtx_;
  // The thread holding traceMtx_, so that a fatal assertion on that thread can still print.
  std::atomic<std::thread::id> owner_{};
  bool dumping_ = false;
  GTrace* gt_ = nullptr;
  time_t previousLocalHourVal_ = 0;
  struct tm previousHour_ {};
  bool haveLocalHour_ = false;
  uint32_t flushBufferSize_ = FlushBufferSize;
  struct timeval prevTime_ {};
  bool havePrevTime_ = false;
  char prevTimeBuffer_[25] = {};
  char logFileName[1024] = {};
  bool shouldRotateLog_ = false;
  int rotationInProgress_ = 0;
  int lineCount_ = 0;
  int maxSizePerLogFile_ = 0;
  int maxNumOfLogFiles_ = 0;
  // The periodic write-out.
  std::thread writer_;
  std::mutex writerMtx_;
  std::condition_variable writerCv_;
  bool stopWriter_ = false;
};

static_assert(sizeof(GTraceSingleThread::SourceInfo) == 4);
static_assert(sizeof(GTraceSingleThread::Entry) == GTraceSingleThread::EntryHeaderLen);
static_assert(offsetof(GTraceSingleThread::Entry, source) == 4);
static_assert(offsetof(GTraceSingleThread::Entry, nextEntry) == 8);
static_assert(offsetof(GTraceSingleThread::Entry, prevEntry) == 12);
static_assert(offsetof(GTraceSingleThread::Entry, timestamp) == 16);
static_assert(offsetof(GTraceSingleThread::Entry, userDefID) == 32);
static_assert(offsetof(GTraceSingleThread::Entry, fmt) == 40);

}  // namespace qorv::fs
