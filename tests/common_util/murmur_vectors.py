#!/usr/bin/python3
# Independent reference for the identifier hash (64-bit MurmurHash, variant A) and its
# 30-byte key. Prints the expected values pasted into guid_test.cc.
import struct

M = 0xc6a4a7935bd1e995
MASK = (1 << 64) - 1


def murmur64a(data: bytes, seed: int) -> int:
    h = (seed ^ (len(data) * M)) & MASK
    n = len(data) // 8
    for i in range(n):
        k = struct.unpack_from("<Q", data, 8 * i)[0]
        k = (k * M) & MASK
        k ^= k >> 47
        k = (k * M) & MASK
        h ^= k
        h = (h * M) & MASK
    tail = data[8 * n:]
    if tail:
        for i, b in enumerate(tail):
            h ^= b << (8 * i)
        h = (h * M) & MASK
    h ^= h >> 47
    h = (h * M) & MASK
    h ^= h >> 47
    return h


def key(mac: bytes, sec: int, usec: int, rnd: int) -> bytes:
    return mac + struct.pack("<qqq", sec, usec, rnd)


SEED = 0x7fffffff
print("empty   %#018x" % murmur64a(b"", SEED))
print("abc     %#018x" % murmur64a(b"abc", SEED))
print("0..12   %#018x" % murmur64a(bytes(range(13)), SEED))
print("0..15 seed 0  %#018x" % murmur64a(bytes(range(16)), 0))
print("key mac 00:11:22:33:44:55 sec 1700000000 usec 123456 rand 12345  %#018x"
      % murmur64a(key(bytes.fromhex("001122334455"), 1700000000, 123456, 12345), SEED))
print("key mac zero sec 1700000000 usec 123456 rand 1804289383  %#018x"
      % murmur64a(key(bytes(6), 1700000000, 123456, 1804289383), SEED))
print("key mac zero sec 1700000000 usec 123456 rand -1  %#018x"
      % murmur64a(key(bytes(6), 1700000000, 123456, -1), SEED))
print("key bytes mac 001122334455 sec 1 usec 2 rand -2:", key(bytes.fromhex("001122334455"), 1, 2, -2).hex())
