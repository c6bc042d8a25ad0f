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

// A CIDR network: a netmask of leading ones in network order, and no
// address bit outside it.  Both as addr_words.
inline bool is_cidr(ks_u32 addr_word, ks_u32 mask_word)
{
    ks_u32 host = ~__builtin_bswap32(mask_word);  // the host bits, as a number
    return (host & (host + 1)) == 0 && (addr_word & ~mask_word) == 0;
}

// The slot of an address: its last octet.
inline unsigned slot_index(ks_u32 addr_word) { return addr_word >> 24; }

constexpr int kMacLen = 6;

// A link-layer address packed into one word, so that a record's copy can be
// replaced and read atomically: the first four bytes as the low word, the
// last two above them, in the processor's byte order.  Only equality and
// zero are ever asked of a word.
inline ks_u64 mac_word_from_bytes(const ks_u8* m)
{
    ks_u32 lo;
    ks_memcpy(&lo, m, 4);  // at any alignment
    // The last two bytes as a 2-byte copy would give them, from byte loads:
    // a processor with no unaligned 2-byte load (MIPS) would otherwise make
    // the copy through the stack.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    ks_u32 hi = m[4] | static_cast<ks_u32>(m[5]) << 8;
#else
    ks_u32 hi = static_cast<ks_u32>(m[4]) << 8 | m[5];
#endif
    return lo | static_cast<ks_u64>(hi) << 32;
}

inline void mac_word_to_bytes(ks_u64 w, ks_u8* m)
{
    ks_u32 lo = static_cast<ks_u32>(w);
    ks_u16 hi = static_cast<ks_u16>(w >> 32);
    ks_memcpy(m, &lo, 4);
    ks_memcpy(m + 4, &hi, 2);
}

}  // namespace bw
