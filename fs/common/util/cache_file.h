#pragma once
// The server's cache file: created at a given size and mapped shared into memory.

namespace qorv::fs {

// Creates (or opens) cacheFileName read-write with mode 0600, refusing a symbolic link, writes
// one byte at offset memsize - 1 so that it holds at least memsize bytes, and maps memsize
// bytes of it shared, readable and writable. Returns the base address and stores the open descriptor in *fd; the file stays
// open and mapped for the life of the process. On failure prints the reason on standard
// output (which is the log file) and returns nullptr, leaving nothing open.
void* AllocateCacheFile(long memsize, const char* cacheFileName, int* fd);

}  // namespace qorv::fs
