// ASCII folding against a byte-by-byte reference: every length the word, SSE2 and AVX2
// paths meet (0 to 130), every alignment, every byte value at every position, and no
// byte outside the destination touched. The exported entries are checked, and each
// vector path on its own, since the entries pick one by length and processor.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fold.h"
#include "tidewell/core.h"

namespace {

constexpr size_t kMaxLen = 130;
constexpr size_t kAlign = 64;
constexpr char kGuard = char(0xA5);

bool is_upper(uint8_t c) {
    return c >= 'A' && c <= 'Z';
}
char ref_lower(char c) {
    return is_upper(uint8_t(c)) ? char(c + 32) : c;
}
bool ref_is_lower(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (is_upper(uint8_t(p[i]))) return false;
    return true;
}

struct Fold {
    const char* name;
    int (*is_lower)(const char*, size_t);
    void (*lower)(const char*, char*, size_t);
};

void PrintTo(const Fold& f, std::ostream* os) {
    *os << f.name;
}

class CoreFold : public testing::TestWithParam<Fold> {
  protected:
    // Folds `src` into a guarded, offset destination; checks the bytes, the guards and
    // the capital test.
    void check(const char* src, size_t len, size_t dst_off) {
        const Fold& f = GetParam();
        std::vector<char> dst(kAlign + kMaxLen + kAlign, kGuard);
        f.lower(src, dst.data() + dst_off, len);
        for (size_t i = 0; i < dst.size(); ++i) {
            const bool inside = i >= dst_off && i < dst_off + len;
            const char want = inside ? ref_lower(src[i - dst_off]) : kGuard;
            ASSERT_EQ(dst[i], want) << "len " << len << " dst offset " << dst_off << " at " << i;
        }
        ASSERT_EQ(f.is_lower(src, len) != 0, ref_is_lower(src, len)) << "len " << len;
    }
};

TEST_P(CoreFold, EveryLengthAndAlignmentMatchesTheReference) {
    std::mt19937 rng(20240601);
    std::vector<char> src(kAlign + kMaxLen + kAlign);
    for (size_t len = 0; len <= kMaxLen; ++len) {
        for (size_t off = 0; off < kAlign; ++off) {
            char* p = src.data() + off;
            // Any byte values; then header-like text, half the time with one capital.
            for (size_t i = 0; i < len; ++i) p[i] = char(rng());
            check(p, len, (off * 7 + len) % kAlign);
            for (size_t i = 0; i < len; ++i) p[i] = "abcxyz-019@[`{\x80\xff"[rng() % 16];
            if (len > 0 && off % 2 == 0) p[rng() % len] = char('A' + rng() % 26);
            check(p, len, off);
        }
    }
}

TEST_P(CoreFold, EveryByteValueAtEveryPosition) {
    const Fold& f = GetParam();
    std::vector<char> buf(kMaxLen), out(kMaxLen);
    for (size_t len = 1; len <= kMaxLen; ++len) {
        std::memset(buf.data(), 'q', len);
        for (size_t pos = 0; pos < len; ++pos) {
            for (int v = 0; v < 256; ++v) {
                buf[pos] = char(v);
                ASSERT_EQ(f.is_lower(buf.data(), len) != 0, !is_upper(uint8_t(v)))
                    << "len " << len << " pos " << pos << " byte " << v;
                f.lower(buf.data(), out.data(), len);
                ASSERT_EQ(out[pos], ref_lower(char(v))) << "len " << len << " byte " << v;
                // A carry or a wrong lane would show in the neighbours or the ends.
                for (size_t i : {size_t(0), pos - 1, pos + 1, len - 1}) {
                    if (i < len && i != pos) {
                        ASSERT_EQ(out[i], 'q') << "len " << len;
                    }
                }
            }
            buf[pos] = 'q';
        }
    }
}

TEST_P(CoreFold, InPlace) {
    const Fold& f = GetParam();
    for (size_t len = 0; len <= kMaxLen; ++len) {
        std::string buf, want;
        for (size_t i = 0; i < len; ++i) buf += "HeLLo-WORLD\xC3\x89"[i % 13];
        for (char c : buf) want += ref_lower(c);
        f.lower(buf.data(), buf.data(), len);
        ASSERT_EQ(buf, want) << "len " << len;
    }
    EXPECT_NE(f.is_lower(nullptr, 0), 0);
    f.lower(nullptr, nullptr, 0);
}

std::vector<Fold> folds() {
    std::vector<Fold> all = {
        {"exported", simd_is_ascii_lowercase, simd_lowercase_ascii},
        {"sse2", tidewell::core::is_lower_sse2, tidewell::core::lower_sse2},
    };
    if (tidewell::core::cpu_has_avx2())
        all.push_back({"avx2", tidewell::core::is_lower_avx2, tidewell::core::lower_avx2});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Paths, CoreFold, testing::ValuesIn(folds()),
                         [](const testing::TestParamInfo<Fold>& info) { return info.param.name; });

}  // namespace
