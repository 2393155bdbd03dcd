// The host's identity as the location database knows it: the host name and the 64-bit host id,
// read from the files "/hostname" and "/hostid" of the install directory (QORV_HOME, default
// "/opt/qorv"). The host id file holds the id in hexadecimal on its first line, in the form the
// hostuuid tool prints (16 lower-case digits and a line end).
//
// Everything here runs on the file-system queue.
#pragma once

#include <cstdint>
#include <cstdio>

namespace qorv::fs {

// The host name of the last successful read; kept for the whole process.
extern char* hname;
// The host id of the last successful read.
extern uint64_t nodeId_;

// Reads one line of at most len - 1 characters from fp into buf and drops its line end.
// Returns the remaining length; 0 (with an ERROR line) when nothing could be read.
size_t GetLineFromFile(char* buf, int len, const char* filename, FILE* fp);

// Reads both files. On success sets hname and nodeId_, stores the id in *nodeId and returns 0;
// on any failure logs an ERROR line and returns -1, leaving hname and nodeId_ as they were.
int GetHostNameAndNodeIdFromFile(uint64_t* nodeId);

}  // namespace qorv::fs
