#pragma once
// Loading the server ticket file (conf/qorvserverticket under the install directory) into the
// ticket store of this instance's security object.

namespace qorv::fs {

class SecurityHelper {
 public:
  static constexpr int kPathMax = 256;

  // Writes the server ticket file's path: 0, or 28 when it does not fit in length bytes.
  static int GetServerTicketFileLocation(char* buffer, int length);
  // Loads the server ticket file and makes it the current (watched) ticket file: 0 or the
  // load's error. For a gateway whose default cluster is not secure.
  static int LoadQorvServerTicketEntries();
  // Adds the server ticket file's entries for clusters and key types not yet stored, keeping
  // those already there: 0 or the load's error. Run at every exports refresh.
  static int AddNewQorvServerTicketEntries();
};

}  // namespace qorv::fs
