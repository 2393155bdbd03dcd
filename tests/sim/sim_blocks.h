// Block data as the file servers and the tiering gateway hold and send it, through libraries
// that are independent of the project's code: liblzf, liblz4 and zlib for the compressed block
// forms, OpenSSL for the AES-256-GCM payloads, and a block checksum of the peers' own, written
// from its byte-wise definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qorv::fs::sim {

constexpr size_t kBlockSize = 8192;
constexpr size_t kClusterSize = 65536;
constexpr size_t kCipherOverhead = 32;  // 16-byte IV + 16-byte tag

// Compression types as they travel (0 and 1 are both LZF).
enum BlockType : uint32_t { kOldLzf = 0, kLzf = 1, kLz4 = 2, kZlib = 3 };

// The 32-bit block checksum, one byte at a time: byte i is XORed in at bit 8 x ((start + i)
// mod 4) of a little-endian word. start is the position of p[0] in its stream (for a block
// that begins inside an 8 KiB block, its offset there).
uint32_t ByteChecksum(const void* p, size_t n, size_t start = 0);

// Compresses n bytes with the type (LZF for 0 and 1; ZLIB at level 6, window bits 13, memory
// level 6). False when the result is longer than n - n / 8 (the size rule: such a block is
// kept plain) or the type is unknown.
bool CompressBlock(uint32_t type, const void* in, size_t n, std::string* out);
// Decompresses a block that must yield exactly outLen bytes; false on damaged input, an unknown
// type or another length. Never reads or writes outside the buffers.
bool DecompressBlock(uint32_t type, const void* in, size_t n, void* out, size_t outLen);

// A fresh random 32-byte key.
std::string RandomKey();
// The AES-256-GCM payload of plain under key (32 bytes): 16 random IV bytes, the ciphertext,
// the 16-byte tag. Empty for an empty plain text.
std::string Seal(const std::string& key, const void* plain, size_t n);
// Opens a payload; false when the key is not 32 bytes, the payload is shorter than 32 bytes or
// the tag does not verify (out is then cleared).
bool Open(const std::string& key, const void* payload, size_t n, std::string* out);

}  // namespace qorv::fs::sim
