// What the libnfs client sends and what the test server answers, shared by both sides so that
// each can check the other. Plain types only: the client side includes libnfs's headers and the
// server side the gateway's, which must not meet in one translation unit.
#pragma once

#include <cstdint>

namespace qorv::fs::test::xchg {

constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kMountProgram = 100005;

// Handles in the gateway's 20-byte layout: cluster 772, container 513, inode 16 / 17.
constexpr unsigned char kRootFh[20] = {0, 0, 0, 0, 4, 3, 0, 0, 1, 2,
                                      0, 0, 16, 0, 0, 0, 7, 0, 0, 0};
constexpr unsigned char kChildFh[20] = {0, 0, 0, 0, 4, 3, 0, 0, 1, 2,
                                       0, 0, 17, 0, 0, 0, 8, 0, 0, 0};

// Arguments.
constexpr const char* kLookupName = "docs";
constexpr uint32_t kSetattrMode = 0640;
constexpr uint32_t kSetattrGid = 100;
constexpr uint32_t kSetattrMtimeSec = 1700000000;
constexpr uint32_t kSetattrMtimeNsec = 5;
constexpr uint64_t kWriteOffset = 0x123456789ULL;
constexpr uint32_t kWriteLen = 1001;  // not a multiple of 4: the record carries padding
inline unsigned char WriteByte(uint32_t i) { return static_cast<unsigned char>(i * 7 + 3); }
constexpr const char* kCreateName = "new.txt";
constexpr char kCreateVerf[8] = {'q', 'o', 'r', 'v', 'v', 'e', 'r', 'f'};
constexpr uint32_t kReaddirDircount = 8192;
constexpr uint32_t kReaddirMaxcount = 65536;
constexpr const char* kMountPath = "/qorv/cluster1";

// Results: one attribute set serves every reply that carries attributes.
constexpr uint32_t kAttrType = 2;  // directory
constexpr uint32_t kAttrMode = 0755;
constexpr uint32_t kAttrNlink = 3;
constexpr uint32_t kAttrUid = 11;
constexpr uint32_t kAttrGid = 12;
constexpr uint64_t kAttrSize = 4096;
constexpr uint64_t kAttrUsed = 8192;
constexpr uint64_t kAttrFsid = 77;
constexpr uint64_t kAttrFileid = 99;
constexpr uint32_t kAttrTimes[6] = {1, 2, 3, 4, 5, 6};  // atime, mtime, ctime: sec, nsec

constexpr char kCookieVerf[8] = {'1', '1', '1', '1', '1', '1', '1', '1'};
constexpr uint64_t kEntryFileid[2] = {100, 101};
constexpr const char* kEntryName[2] = {"a", "b"};

constexpr uint32_t kRtmax = 131072, kRtpref = 131072, kRtmult = 4096;
constexpr uint32_t kWtmax = 131072, kWtpref = 131072, kWtmult = 4096, kDtpref = 4096;
constexpr uint64_t kMaxFileSize = 0x7fffffffffffffffULL;
constexpr uint32_t kProperties = 0x1b;
constexpr uint32_t kLinkMax = 32000, kNameMax = 255;

constexpr char kWriteVerf[8] = {'w', 'v', 'e', 'r', 'f', '1', '2', '3'};

}  // namespace qorv::fs::test::xchg
