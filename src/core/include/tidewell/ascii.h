/* Header-only ASCII helpers for the hot loops of the modules (no library call): folding
 * eight bytes at once and case-insensitive comparison of short byte runs. Bytes of 128
 * and above are never changed; lib_tidewell_core's folding is built on these words. */
#ifndef TIDEWELL_ASCII_H
#define TIDEWELL_ASCII_H

#ifdef __cplusplus

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tidewell::ascii {

// 0x80 in each byte of a word that is 'A'..'Z', 0 elsewhere. Exact per byte: the sums of
// the low seven bits never carry into the next byte, and bytes of 128 and above never count.
inline uint64_t upper8(uint64_t x) {
    const uint64_t heptets = x & 0x7f7f7f7f7f7f7f7full;
    const uint64_t above_z = heptets + 0x2525252525252525ull;
    const uint64_t from_a = heptets + 0x3f3f3f3f3f3f3f3full;
    return ~x & (from_a ^ above_z) & 0x8080808080808080ull;
}

// 'A'..'Z' to 'a'..'z' in all eight bytes of a word.
inline uint64_t lower8(uint64_t x) {
    return x | (upper8(x) >> 2);
}

inline uint64_t load8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Four bytes in the low half of the word.
inline uint64_t load4(const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

inline void store8(char* p, uint64_t w) {
    std::memcpy(p, &w, 8);
}

// The low four bytes of the word.
inline void store4(char* p, uint64_t w) {
    const uint32_t low = uint32_t(w);
    std::memcpy(p, &low, 4);
}

// Whether folding `a[0:n]` gives exactly `lowered[0:n]` (already folded, as a lower-case
// key is). Word loads stay inside both runs: short runs use overlapping loads.
inline bool equals_lowered(const char* a, const char* lowered, size_t n) {
    if (n >= 8) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            if (lower8(load8(a + i)) != load8(lowered + i)) return false;
        }
        return i == n || lower8(load8(a + n - 8)) == load8(lowered + n - 8);
    }
    if (n >= 4) {
        return lower8(load4(a)) == load4(lowered) &&
               lower8(load4(a + n - 4)) == load4(lowered + n - 4);
    }
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(a[i]);
        if (static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c) != lowered[i]) return false;
    }
    return true;
}

// Whether `a[0:n]` and `b[0:n]` are equal once both are folded.
inline bool equal_folded(const char* a, const char* b, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        if (lower8(load8(a + i)) != lower8(load8(b + i))) return false;
    }
    for (; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y))
            return false;
    }
    return true;
}

// Whether no byte of `p[0:n]` is 128 or above, a word at a time.
inline bool is_ascii(const char* p, size_t n) {
    uint64_t bits = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) bits |= load8(p + i);
    for (; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
    return !(bits & 0x8080808080808080ull);
}

// The HTTP token characters (tchar): digits, letters and "!#$%&'*+-.^_`|~". Header names
// and cookie names are tokens.
struct TokenTable {
    bool is[256] = {};
    constexpr TokenTable() {
        for (int c = '0'; c <= '9'; ++c) is[c] = true;
        for (int c = 'a'; c <= 'z'; ++c) is[c] = is[c - 'a' + 'A'] = true;
        for (const char* t = "!#$%&'*+-.^_`|~"; *t; ++t) is[static_cast<unsigned char>(*t)] = true;
    }
};
inline constexpr TokenTable kTokens;

constexpr bool is_token_char(unsigned char c) {
    return kTokens.is[c];
}

}  // namespace tidewell::ascii

#endif /* __cplusplus */
#endif /* TIDEWELL_ASCII_H */
