// The ticket-file members of Security: the current ticket file, its reloads and lookups.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <crypto++/base64.h>
#include <crypto++/filters.h>

#include "fs/common/security/crypto_gcm.h"
#include "fs/common/security/security.h"

namespace qorv::fs {

// Replaces entries of the same name but leaves the location and stamp alone, so this file is not
// watched for changes.
int Security::SetTicketAndKeyFileLockTaken(const char* path) {
  return ticketAndKeyStore_.SetTicketAndKeyFile(this, path);
}

int Security::LoadTicketFileAsCurrentLockTaken(const char* path) {
  TicketFileStamp stamp;
  // The stamp goes to a local first: after a failed load the former file stays current, although
  // entries stored before the bad line remain.
  const int err = ticketAndKeyStore_.SetTicketAndKeyFile(this, path, false, &stamp);
  if (err != 0) return err;
  ticketFileLocation_ = path;
  ticketFileStamp_ = stamp;
  return 0;
}

int Security::GetUserTicketAndKeyFileLocation(char* buffer, int length) const {
  if (length <= 0) return 28;
  if (const char* env = getenv("QORV_TICKETFILE_LOCATION")) {
    // Keeps one byte for the terminator: with length 256 a value of 255 characters fits and one of
    // 256 gives 28.
    if (strlen(env) > static_cast<size_t>(length - 1)) return 28;
    memcpy(buffer, env, strlen(env) + 1);
    return 0;
  }
  const int n = snprintf(buffer, static_cast<size_t>(length), "%s/qorvticket_%s",
                         qorvDefaultKeyFileLocation_, qorvFileNameSuffix_);
  return (n < 0 || n >= length) ? 28 : 0;
}

bool Security::IsTicketFileUpdated() {
  std::lock_guard<std::mutex> lock(security_mtx);
  return IsTicketFileUpdatedLockTaken();
}

bool Security::IsTicketFileUpdatedLockTaken() const {
  if (ticketFileLocation_.empty()) return false;
  struct stat st;
  // A file that cannot be examined counts as unchanged, so lookups go on using the tickets already
  // stored while it is missing.
  if (stat(ticketFileLocation_.c_str(), &st) != 0) return false;
  return !(TicketFileStamp::FromStat(st) == ticketFileStamp_);
}

// Expects security_mtx to be held. An unchanged file is not read again, and every failure is
// reported as 2.
int Security::GetAndSetTicketAndKeyFile() {
  if (ticketFileLocation_.empty()) {
    char path[kUserTicketPathMax];
    if (GetUserTicketAndKeyFileLocation(path, sizeof(path)) != 0) {
      fprintf(stderr, "User ticket file location does not fit in %d bytes\n", kUserTicketPathMax);
      return 2;
    }
    // Watched from now on, so that a failed first load is retried when the file changes.
    ticketFileLocation_ = path;
    // An empty stamp has valid == false and so differs from any FromStat result: whatever file
    // appears at the path counts as updated.
    ticketFileStamp_ = TicketFileStamp();
  } else if (!IsTicketFileUpdatedLockTaken()) {
    return 0;
  }
  // The loader assigns to ticketFileLocation_, so it is given a copy's buffer instead of the
  // member's own.
  const std::string path = ticketFileLocation_;
  return LoadTicketFileAsCurrentLockTaken(path.c_str()) == 0 ? 0 : 2;
}

int Security::GetTicketAndKeyForCluster(ServerKeyType type, const char* clusterName,
                                        TicketAndKey* out) {
  std::lock_guard<std::mutex> lock(security_mtx);
  // The store answers alone only while the watched file is unchanged. After a change or a miss the
  // file is checked and the store asked again; a miss with an unchanged file ends in the second
  // lookup's 2.
  if (!IsTicketFileUpdatedLockTaken() &&
      ticketAndKeyStore_.GetTicketAndKeyForCluster(type, clusterName, out) == 0) {
    return 0;
  }
  const int err = GetAndSetTicketAndKeyFile();
  if (err != 0) return err;
  return ticketAndKeyStore_.GetTicketAndKeyForCluster(type, clusterName, out);
}

int Security::AddNewQorvServerTicketEntries(const char* path) {
  std::lock_guard<std::mutex> lock(security_mtx);
  return ticketAndKeyStore_.SetTicketAndKeyFile(this, path, true);
}

int Security::GetDecodedLengthForKeyFileData(const char* encoded, int encodedLen) {
  // Four characters carry three bytes, less one for each '=' at the end: 64 characters ending in
  // "==" give 48 - 2 = 46 sealed bytes, which GetDecryptedSize turns into the plaintext size.
  int len = (encodedLen / 4) * 3;
  if (encodedLen >= 2 && encoded[encodedLen - 1] == '=' && encoded[encodedLen - 2] == '=') {
    len -= 2;
  } else if (encodedLen >= 1 && encoded[encodedLen - 1] == '=') {
    len -= 1;
  }
  return CryptoGCM::GetDecryptedSize(len);
}

int Security::DecodeDataFromKeyFile(const Key& wrapKey, const char* encoded, int encodedLen,
                                    uint8_t* out, int outLen, int* decodedLength) {
  if (encoded == nullptr || encodedLen < 0) return 22;
  if (outLen < GetDecodedLengthForKeyFileData(encoded, encodedLen)) return 28;
  // Base64 never grows the data, so the text's length bounds the decoded bytes.
  std::vector<uint8_t> sealed(static_cast<size_t>(encodedLen));
  size_t sealedLen = 0;
  try {
    auto* sink = new CryptoPP::ArraySink(sealed.data(), sealed.size());
    // The decoder owns the sink and skips characters outside the alphabet.
    CryptoPP::Base64Decoder decoder(sink);
    decoder.Put(reinterpret_cast<const CryptoPP::byte*>(encoded), static_cast<size_t>(encodedLen));
    // Flushes the last group into the sink, so the count must be read after this. It can be below
    // the estimate, since skipped characters yield no bytes.
    decoder.MessageEnd();
    sealedLen = static_cast<size_t>(sink->TotalPutLength());
  } catch (const CryptoPP::Exception&) {
    return 22;
  }
  return Decrypt(&wrapKey, sealed.data(), static_cast<int>(sealedLen), out, outLen,
                 decodedLength);
}

}  // namespace qorv::fs
