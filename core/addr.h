// Address forms shared by the whole module.
//
// An IPv4 address is held as its `addr_word`: the four network-order bytes
// read little-endian, so the first octet is the lowest byte and the last
// octet the highest.  Equality, masks, ranges and orderings all use it, so
// orderings weigh the last octet most.  On the wire the four bytes travel
// unchanged.  A link-layer address is six raw bytes.
#pragma once

#include "module/kernel_services.h"

namespace bw {

inline ks_u32 addr_word_from_bytes(const ks_u8* b)
{
    return static_cast<ks_u32>(b[0]) | static_cast<ks_u32>(b[1]) << 8 |
           static_cast<ks_u32>(b[2]) << 16 | static_cast<ks_u32>(b[3]) << 24;
}

inline void addr_word_to_bytes(ks_u32 word, ks_u8* b)
{
    b[0] = static_cast<ks_u8>(word);
    b[1] = static_cast<ks_u8>(word >> 8);
    b[2] = static_cast<ks_u8>(word >> 16);
    b[3] = static_cast<ks_u8>(word >> 24);
}

// The slot of an address: its last octet.
inline unsigned slot_index(ks_u32 addr_word) { return addr_word >> 24; }

constexpr int kMacLen = 6;

// A link-layer address packed into one word, so that a record's copy can be
// replaced and read atomically: byte i of the address is bits 8i..8i+7.
inline ks_u64 mac_word_from_bytes(const ks_u8* m)
{
    ks_u64 w = 0;
    for (int i = 0; i < kMacLen; i++)
        w |= static_cast<ks_u64>(m[i]) << (8 * i);
    return w;
}

inline void mac_word_to_bytes(ks_u64 w, ks_u8* m)
{
    for (int i = 0; i < kMacLen; i++)
        m[i] = static_cast<ks_u8>(w >> (8 * i));
}

}  // namespace bw
