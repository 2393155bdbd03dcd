// Snippets for the compile-time format checks; tests/trace/CMakeLists.txt compiles each case
// alone. Only CASE_ok is meant to compile.
#include <cstdint>

#include "fs/common/trace/GTrace.h"
#include "fs/nfsd/log/Log.h"

namespace qorv::fs {

void Snippet(GTrace& gt, const char* name, uint64_t big, int small) {
  constexpr FileId f = FileId::fs_common_trace_GTrace_cc;
  constexpr Module m = Module::NFSD;
  constexpr TraceLevel l = TraceLevel::Info;
#if defined(CASE_ok)
  gt.Gtrace(f, 1, m, l, 0, "plain");
  gt.Gtrace(f, 1, m, l, 0, "%s %d %lu %p %c %%", name, small, big, &gt, 'x');
  gt.Gtrace(f, 1, m, l, 0, "%d %d %s %s", small, small, name, name);
  // The star takes its width from an argument, so this single conversion uses up two integers.
  gt.Gtrace(f, 1, m, l, 0, "%*d", small, small);
  // LogMsg formats during the call, so it can take the double and the %m that the ring's writers
  // refuse below.
  Log::LogMsg("x.cc", 1, l, "%s %d %f %m", name, small, 1.5);
  static_assert(FileIdOf("/src/fs/common/trace/GTrace.cc") == FileId::fs_common_trace_GTrace_cc);
  static_assert(FileIdOf("fs/nfsd/log/Log.cc") == FileId::fs_nfsd_log_Log_cc);
#elif defined(CASE_string_for_int)
  gt.Gtrace(f, 1, m, l, 0, "%d", name);
#elif defined(CASE_int_for_string)
  gt.Gtrace(f, 1, m, l, 0, "%s", small);
#elif defined(CASE_long_for_int)
  gt.Gtrace(f, 1, m, l, 0, "%d", big);
#elif defined(CASE_too_few)
  gt.Gtrace(f, 1, m, l, 0, "%d %d", small);
#elif defined(CASE_too_many)
  gt.Gtrace(f, 1, m, l, 0, "%d", small, small);
#elif defined(CASE_double_in_ring)
  // A ring entry has room for integer words and string slots only.
  gt.Gtrace(f, 1, m, l, 0, "%f", 1.5);
#elif defined(CASE_errno_in_ring)
  // %m reads errno at formatting time, which for a ring entry comes after the call.
  gt.Gtrace(f, 1, m, l, 0, "failed: %m");
#elif defined(CASE_string_between_ints)
  // Strings may stand before or after the integers, but not between them.
  gt.Gtrace(f, 1, m, l, 0, "%d %s %d", small, name, small);
#elif defined(CASE_seventeen_ints)
  gt.Gtrace(f, 1, m, l, 0, "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
            11, 12, 13, 14, 15, 16, 17);
#elif defined(CASE_format_not_literal)
  // The entry keeps the format's address and not its text, so the text has to live until the entry
  // is printed, as a literal does.
  gt.Gtrace(f, 1, m, l, 0, name);
#elif defined(CASE_logmsg_mismatch)
  Log::LogMsg("x.cc", 1, l, "%s", small);
#elif defined(CASE_file_not_in_table)
  gt.Gtrace(QORV_FILE_ID, 1, m, l, 0, "x");
#endif
}

}  // namespace qorv::fs
