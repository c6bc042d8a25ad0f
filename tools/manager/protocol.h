// The wire protocol of the module's generic netlink family, as a manager
// sees it: names to resolve, command and event numbers, attributes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace manager {

inline constexpr char kFamilyName[] = "bandwidth";
inline constexpr char kEventGroup[] = "bwevents";
inline constexpr uint8_t kFamilyVersion = 1;

// Command byte of the generic netlink header.
inline constexpr uint8_t BW_NL_CMD_GW = 1;
inline constexpr uint8_t BW_NL_EVT_OVER_QUOTA = 2;
inline constexpr uint8_t BW_NL_EVT_RELEASE = 3;
inline constexpr uint8_t BW_NL_CMD_RESET = 4;
inline constexpr uint8_t BW_NL_CMD_STOP = 5;
inline constexpr uint8_t BW_NL_CMD_START = 6;
inline constexpr uint8_t BW_NL_CMD_CLIENT = 7;

// Top-level attributes.
inline constexpr uint16_t BW_NL_ATTR_GW = 1;       // network then mask, 4 + 4 bytes, network order
inline constexpr uint16_t BW_NL_ATTR_IP = 2;       // 4 bytes, network order
inline constexpr uint16_t BW_NL_ATTR_CLIENTS = 5;  // nest of rule containers
inline constexpr uint16_t BW_NL_ATTR_ID = 7;       // u32, host order
inline constexpr uint16_t BW_NL_ATTR_MAC = 9;      // MAC text and its NUL

// Attributes inside one rule container.
inline constexpr uint16_t BW_CLIENT_ATTR_IP_START = 1;  // 4 bytes, network order
inline constexpr uint16_t BW_CLIENT_ATTR_IP_END = 2;
inline constexpr uint16_t BW_CLIENT_ATTR_UP_QUOTA = 3;    // u64 KiB, host order
inline constexpr uint16_t BW_CLIENT_ATTR_DOWN_QUOTA = 4;  // u64 KiB, host order
inline constexpr uint16_t BW_CLIENT_ATTR_MAC = 5;         // MAC text, NUL-terminated
inline constexpr uint16_t BW_CLIENT_ATTR_TYPE = 6;        // u8 match type

inline constexpr uint8_t BW_MATCH_MAC = 1;
inline constexpr uint8_t BW_MATCH_IP = 2;
inline constexpr uint8_t BW_MATCH_RANGE = 3;

// The module takes quotas in KiB and multiplies by 1024 in 64 bits, so a
// count of KiB from 2^54 on loses its top bits there.
inline constexpr uint64_t kMaxQuotaKib = (uint64_t{1} << 54) - 1;

// One request message is kept within a page, the most the kernel's
// generic netlink receive path is sure to take in one buffer.
inline constexpr size_t kMessageLimit = 4096;

// A status-file write carries at most this many bytes.
inline constexpr size_t kResetWriteLimit = 127;

}  // namespace manager
