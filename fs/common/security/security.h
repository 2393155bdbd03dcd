#pragma once
// The process-wide security context: the cipher and random source of the system, installed
// keys by key type, tickets read from ticket files, the per-cluster security options and the
// bookkeeping of the ticket file that is watched for changes.
//
// Locking: one process-wide mutex, security_mtx, guards the key store, the ticket store, the
// current ticket file and the cluster options. It is not recursive; functions named
// ...LockTaken expect the caller to hold it, every other member takes it itself where needed.
// The cipher and random members are static, read no field and take no lock.
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "baseutils/src/cc/ticket_and_key_store.h"
#include "fs/common/security/ae_hash_table.h"
#include "fs/common/security/cluster_options.h"
#include "fs/common/security/key_store.h"
#include "fs/proto/security.pb.h"

namespace CryptoPP {
class AutoSeededRandomPool;
}

namespace qorv::fs {

extern std::mutex security_mtx;

// The cipher state of one thread: made on the thread's first encryption or random draw,
// freed when the thread ends.
struct ThreadSpecificSecurityInfo;

class Security {
 public:
  static constexpr int kMaxInstances = 32;
  static constexpr int kNumRpcServers = 4;
  static constexpr int kUserTicketPathMax = 256;

  // The object of the calling thread's dispatch instance (instance 0 for a thread without a
  // queue), made on first use; never null, never freed. Any thread may call it.
  static Security* GetSecurityInstance();

  // A fresh object with empty stores; the process uses only GetSecurityInstance's.
  Security();
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;

  // ---- Cipher (AES-256-GCM, payload IV | ciphertext | tag) -------------------------------
  // Encryption returns 0 and sets *encryptedLength (when given) to input + 32, or: 22 for a
  // null key or array, a vector with a null base or a key that is not 32 bytes; 7 for input
  // above 256 MiB; 28 when the output room is below input + 32. Empty input writes nothing
  // and gives length 0. The IV is the thread's running IV, taken once every check has passed.
  // The payload may be split over the output vectors at any byte.
  static int Encrypt(const Key* key, const struct iovec* inIov, int inIovLen,
                     const struct iovec* outIov, int outIovLen, int* encryptedLength);
  static int Encrypt(const Key* key, const uint8_t* inBuf, int inBufLen, uint8_t* outBuf,
                     int outBufLen, int* encryptedLength);
  static int Encrypt(const uint8_t* key, int keyLen, const struct iovec* inIov, int inIovLen,
                     const struct iovec* outIov, int outIovLen, int* encryptedLength);
  static int DoEncrypt(const uint8_t* key, int keyLen, const struct iovec* inIov, int inIovLen,
                       const struct iovec* outIov, int outIovLen, int* encryptedLength);
  // Decryption as CryptoGCM::Decrypt: 0 with *decryptedLength = input - 32, or 22, 28, 7;
  // a failure leaves no plaintext in the output.
  static int Decrypt(const Key* key, const uint8_t* inBuf, int inBufLen, uint8_t* outBuf,
                     int outBufLen, int* decryptedLength);
  static int Decrypt(const Key* key, const struct iovec* inIov, int inIovLen,
                     const struct iovec* outIov, int outIovLen, int* decryptedLength);
  static int GetEncryptedSize(int plainTextSize);
  static int GetDecryptedSize(int cipherTextSize);

  // ---- Random source (per thread) --------------------------------------------------------
  static uint64_t GenerateRandomNumber();
  // Sets key's bytes to 32 random bytes.
  static void GenerateRandomKey(Key* key);

  // ---- Per-thread cipher state -----------------------------------------------------------
  // Creates the thread key whose destructor frees each thread's state; run once per process.
  static int InitThreadSpecificSecurityInfo();
  static void FreeThreadSpecificSecurityInfo(void* p);
  // The calling thread's state, made on first use. Stops the process when the operating
  // system gives no entropy: nothing secure could be done without it.
  static ThreadSpecificSecurityInfo* GetThreadSpecificSecurityInfo();
  // The thread's running IV (16 bytes): the IV of its next encryption.
  static uint8_t* GetThreadSpecificIV();
  static CryptoPP::AutoSeededRandomPool& GetThreadSpecificRandomPool();
  // Copies the running IV into iv (16 bytes) and advances it by 256^k, k being the number of
  // significant bytes of dataLen (1 when dataLen <= 0).
  static void GetAndUpdateIV(uint8_t* iv, int dataLen);

  // ---- Keys ------------------------------------------------------------------------------
  // Installs a copy of key for type under security_mtx: 0, or 22 for a type outside 0..3.
  int SetKey(ServerKeyType type, const Key& key);
  // Copies the key of type into *out under security_mtx: 0, 22 for a type outside 0..3,
  // 2 when none is installed (*out unchanged).
  int GetKey(ServerKeyType type, Key* out);
  // Root credentials: uid 0 and the administrators' group appended. Takes no lock.
  void AddRootCredentials(CredentialsMsg* creds) const;

  // ---- Cluster options -------------------------------------------------------------------
  // Whether the cluster is secure; link security and data encryption are the same option.
  bool IsSecurityEnabled(const char* clusterName);
  bool DataSecurityOn(const char* clusterName);
  void SetParsingDone();
  // The per-cluster options; they take security_mtx themselves, so do not hold it.
  QorvClusterOptions& GetClusterOptions() { return qorvClusterOptions_; }

  // ---- Tickets ---------------------------------------------------------------------------
  // The key type named by the descriptor at the front of an encrypted ticket: 0, or 22 for
  // an empty input, a descriptor longer than the input or one that does not parse.
  static int GetTicketKeyType(const uint8_t* ticket, int ticketLen, ServerKeyType* keyType);
  // Decrypts a ticket with the installed key of its type and validates it against the
  // current time and, when clientAddr is not 0, the ticket's addresses. 0 with *out filled;
  // 22 (bad input, foreign key, wrong address), 2 (no key of that type), 62 (expired). On
  // failure *out is cleared.
  int DecryptTicket(const uint8_t* ticket, int ticketLen, Ticket* out, uint32_t clientAddr);
  // expirytime is before the current second (GlobalDispatch::CurrentTimeMillis / 1000).
  static bool IsTicketExpired(const Ticket& ticket);
  // Whether the calling RPC server refuses the ticket's user.
  bool IsTicketBlacklisted(const Ticket& ticket) const;

  // ---- Ticket files ----------------------------------------------------------------------
  // Loads a ticket file into the ticket store. REQUIRES: security_mtx held.
  int SetTicketAndKeyFileLockTaken(const char* path);
  // Loads path and, on success, makes it the current ticket file, remembering the identity
  // (modification time, size, inode) of what was loaded. REQUIRES: security_mtx held.
  int LoadTicketFileAsCurrentLockTaken(const char* path);
  // Writes the user ticket file's path: QORV_TICKETFILE_LOCATION, else /tmp/qorvticket_<euid>.
  // 0, or 28 (nothing written) when it does not fit in length bytes.
  int GetUserTicketAndKeyFileLocation(char* buffer, int length) const;
  // True when a current ticket file is set and its modification time, size or inode differ
  // from what the last successful load saw (so a failed load is retried). Takes security_mtx
  // (the LockTaken form expects it held).
  bool IsTicketFileUpdated();
  bool IsTicketFileUpdatedLockTaken() const;
  // Brings the store up to date with the current ticket file (choosing the user ticket file
  // when none is set): 0, or 2 when a load failed. REQUIRES: security_mtx held.
  int GetAndSetTicketAndKeyFile();
  // Copies the stored ticket of (type, cluster), reloading the current ticket file first
  // when it changed or the entry is missing: 0, 2 (no entry, or the reload failed) or 22
  // (type outside 0..3). Takes security_mtx.
  int GetTicketAndKeyForCluster(ServerKeyType type, const char* clusterName, TicketAndKey* out);
  // Adds the entries of path for clusters and key types not yet stored. Takes security_mtx.
  int AddNewQorvServerTicketEntries(const char* path);
  // Base64-decodes a sealed entry and decrypts it with wrapKey into out: 0 with
  // *decodedLength set, 28 when out is too small, 22 when it does not decrypt.
  static int DecodeDataFromKeyFile(const Key& wrapKey, const char* encoded, int encodedLen,
                                   uint8_t* out, int outLen, int* decodedLength);
  // (len / 4) * 3, less the padding, less 32 (0 stays 0).
  static int GetDecodedLengthForKeyFileData(const char* encoded, int encodedLen);
  // Reads the ticket-file wrapping key from conf/ticketfile.key under the install directory:
  // 0, or 22 with a line on standard error when the file is missing, badly owned or
  // accessible by group or others, or does not hold 64 hexadecimal digits.
  static int GetKeyForKeyFile(Key* out);

  uint32_t euid() const { return euid_; }

 private:
  // Makes sure the per-thread state key exists (once per process).
  static void EnsureThreadSpecificKey();

  uint32_t euid_;
  const char* qorvDefaultKeyFileLocation_;
  char qorvFileNameSuffix_[256];
  std::string ticketFileLocation_;  // empty until a current ticket file is chosen
  TicketFileStamp ticketFileStamp_;  // what the last successful load of it saw
  int32_t adminGid_;
  KeyStore keyStore_;
  TicketAndKeyStore ticketAndKeyStore_;
  AeHashTable aeHashTable_[kNumRpcServers];
  QorvClusterOptions qorvClusterOptions_;

  static std::atomic<Security*> globSecurity_[kMaxInstances];
};

}  // namespace qorv::fs
