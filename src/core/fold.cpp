// ASCII lower-casing of header names and the test for capitals.
//
// Header names are mostly 4 to 32 bytes, so the short cases matter most: under 16 bytes
// the bytes are handled as one or two (overlapping) machine words, from 16 bytes on as
// 16-byte SSE2 vectors with an overlapping last vector instead of a scalar tail. Nothing
// reads or writes outside [p, p + len). AVX2 takes long inputs when the processor has it
// (checked once, at load time).
#include "fold.h"

#include <immintrin.h>

#include <cstdint>

#include "tidewell/ascii.h"
#include "tidewell/core.h"

namespace tidewell::core {

namespace {

using ascii::load4;
using ascii::load8;
using ascii::lower8;
using ascii::store4;
using ascii::store8;
using ascii::upper8;

// len < 16.
inline int is_lower_short(const char* p, size_t len) {
    if (len >= 8) return (upper8(load8(p)) | upper8(load8(p + len - 8))) == 0;
    if (len >= 4) return upper8(load4(p) | load4(p + len - 4) << 32) == 0;
    if (len == 0) return 1;
    // The first, middle and last byte are every byte of 1 to 3.
    const uint64_t w = uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[len / 2])) << 8 |
                       uint64_t(uint8_t(p[len - 1])) << 16;
    return upper8(w) == 0;
}

// len < 16. Both words are read before either is written, so src == dst is fine.
inline void lower_short(const char* src, char* dst, size_t len) {
    if (len >= 8) {
        const uint64_t a = load8(src), b = load8(src + len - 8);
        store8(dst, lower8(a));
        store8(dst + len - 8, lower8(b));
    } else if (len >= 4) {
        const uint64_t a = load4(src), b = load4(src + len - 4);
        store4(dst, lower8(a));
        store4(dst + len - 4, lower8(b));
    } else {
        for (size_t i = 0; i < len; ++i) dst[i] = char(lower8(uint8_t(src[i])));
    }
}

// Bytes 'A'..'Z' as 0xff: shifted so that 'A' lands on -128, they are the only bytes
// below -128 + 26 in a signed compare.
inline __m128i upper_bytes(__m128i v) {
    const __m128i shifted = _mm_add_epi8(v, _mm_set1_epi8(char(0x80 - 'A')));
    return _mm_cmplt_epi8(shifted, _mm_set1_epi8(char(-128 + 26)));
}
inline __m128i lower_vec(__m128i v) {
    return _mm_or_si128(v, _mm_and_si128(upper_bytes(v), _mm_set1_epi8(0x20)));
}
inline __m128i load16(const char* p) {
    return _mm_loadu_si128((const __m128i*)p);
}

[[gnu::target("avx2")]] inline __m256i upper_bytes(__m256i v) {
    const __m256i shifted = _mm256_add_epi8(v, _mm256_set1_epi8(char(0x80 - 'A')));
    return _mm256_cmpgt_epi8(_mm256_set1_epi8(char(-128 + 26)), shifted);
}
[[gnu::target("avx2")]] inline __m256i lower_vec(__m256i v) {
    return _mm256_or_si256(v, _mm256_and_si256(upper_bytes(v), _mm256_set1_epi8(0x20)));
}
[[gnu::target("avx2")]] inline __m256i load32v(const char* p) {
    return _mm256_loadu_si256((const __m256i*)p);
}

// Measured (bench/bench_core.cpp): one AVX2 vector beats two SSE2 ones from 32 bytes on,
// and the gap widens with length (about 2x at 256 bytes).
constexpr size_t kAvx2From = 32;

const bool has_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace

bool cpu_has_avx2() {
    return has_avx2;
}

int is_lower_sse2(const char* p, size_t len) {
    if (len < 16) return is_lower_short(p, len);
    __m128i acc = upper_bytes(load16(p + len - 16));
    for (size_t i = 0; i + 16 < len; i += 16) {
        acc = _mm_or_si128(acc, upper_bytes(load16(p + i)));
        if ((i & 63) == 48 && _mm_movemask_epi8(acc) != 0) return 0;
    }
    return _mm_movemask_epi8(acc) == 0;
}

void lower_sse2(const char* src, char* dst, size_t len) {
    if (len < 16) return lower_short(src, dst, len);
    // The last vector overlaps the loop's; loaded first, so in place it still sees the
    // original bytes (folding twice would give the same bytes anyway).
    const __m128i last = load16(src + len - 16);
    for (size_t i = 0; i + 16 < len; i += 16)
        _mm_storeu_si128((__m128i*)(dst + i), lower_vec(load16(src + i)));
    _mm_storeu_si128((__m128i*)(dst + len - 16), lower_vec(last));
}

[[gnu::target("avx2")]] int is_lower_avx2(const char* p, size_t len) {
    if (len < 32) return is_lower_sse2(p, len);
    __m256i acc = upper_bytes(load32v(p + len - 32));
    for (size_t i = 0; i + 32 < len; i += 32) {
        acc = _mm256_or_si256(acc, upper_bytes(load32v(p + i)));
        if ((i & 127) == 96 && !_mm256_testz_si256(acc, acc)) return 0;
    }
    return _mm256_testz_si256(acc, acc);
}

[[gnu::target("avx2")]] void lower_avx2(const char* src, char* dst, size_t len) {
    if (len < 32) return lower_sse2(src, dst, len);
    const __m256i last = load32v(src + len - 32);
    for (size_t i = 0; i + 32 < len; i += 32)
        _mm256_storeu_si256((__m256i*)(dst + i), lower_vec(load32v(src + i)));
    _mm256_storeu_si256((__m256i*)(dst + len - 32), lower_vec(last));
}

}  // namespace tidewell::core

using namespace tidewell::core;

extern "C" int simd_is_ascii_lowercase(const char* p, size_t len) {
    if (len < 16) return is_lower_short(p, len);
    if (len >= kAvx2From && has_avx2) return is_lower_avx2(p, len);
    return is_lower_sse2(p, len);
}

extern "C" void simd_lowercase_ascii(const char* src, char* dst, size_t len) {
    if (len < 16) return lower_short(src, dst, len);
    if (len >= kAvx2From && has_avx2) return lower_avx2(src, dst, len);
    lower_sse2(src, dst, len);
}
