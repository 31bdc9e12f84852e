// A perfect hash over a fixed list of byte strings, built by the compiler.
//
// Lookups run on every header of every request, so they must cost a few nanoseconds and
// never touch an interpreter object: the bytes are hashed as two machine words plus the
// length, one table byte names the only candidate, and the candidate is confirmed by
// comparing the same words (and, past 16 bytes, the middle). The multiplier that makes
// the table collision-free is searched for at compile time; if none is found, or a name
// is listed twice, the build fails instead of a lookup going wrong.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace tidewell::core {

namespace detail {

// Not constexpr on purpose: reaching it during constant evaluation stops the build, and
// the compiler's note shows the reason.
inline void build_error(const char*) {}

constexpr uint64_t load(const char* p, size_t n) {
    if (std::is_constant_evaluated()) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t(uint8_t(p[i])) << (8 * i);
        return v;
    }
    if (n == 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace detail

// Two words that hold every byte of a string of up to 16 bytes (with its length); longer
// strings are confirmed on their middle too.
struct Key {
    uint64_t head;
    uint64_t tail;
};

constexpr Key key_of(const char* p, size_t len) {
    if (len >= 8) return {detail::load(p, 8), detail::load(p + len - 8, 8)};
    if (len >= 4) return {detail::load(p, 4), detail::load(p + len - 4, 4)};
    if (len > 0) {
        return {uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[len / 2])) << 8 |
                    uint64_t(uint8_t(p[len - 1])) << 16,
                0};
    }
    return {0, 0};
}

template <size_t N, unsigned Bits>
class PerfectTable {
  public:
    static_assert(N > 0 && N < 255, "slots hold the entry number in one byte");
    static constexpr size_t kSlots = size_t(1) << Bits;
    static_assert(N * 2 <= kSlots, "keep the table at most half full");

    consteval explicit PerfectTable(const std::array<std::string_view, N>& names) {
        for (size_t i = 0; i < N; ++i) {
            const std::string_view s = names[i];
            if (s.empty() || s.size() > 255) detail::build_error("names are 1 to 255 bytes long");
            for (size_t j = 0; j < i; ++j)
                if (names[j] == s) detail::build_error("a name is listed twice");
            const Key k = key_of(s.data(), s.size());
            entries_[i] = {k.head, k.tail, s.data(), uint8_t(s.size())};
        }
        // splitmix64 yields the candidate multipliers: well mixed and reproducible.
        uint64_t state = 0x7469646577656c6cull;
        for (int attempt = 0; attempt < 100000; ++attempt) {
            state += 0x9e3779b97f4a7c15ull;
            uint64_t m = state;
            m = (m ^ (m >> 30)) * 0xbf58476d1ce4e5b9ull;
            m = (m ^ (m >> 27)) * 0x94d049bb133111ebull;
            mult_ = (m ^ (m >> 31)) | 1;
            if (fill()) return;
        }
        detail::build_error("no collision-free multiplier: give the table more bits");
    }

    // The position of the name equal to the `len` bytes at `p`, or -1.
    int find(const char* p, size_t len) const {
        const Key k = key_of(p, len);
        const unsigned slot = slots_[slot_of(k, len)];
        if (slot == 0) return -1;
        const Entry& e = entries_[slot - 1];
        if (e.len != len || e.head != k.head || e.tail != k.tail) return -1;
        if (len > 16 && std::memcmp(p + 8, e.data + 8, len - 16) != 0) return -1;
        return int(slot - 1);
    }

  private:
    struct Entry {
        uint64_t head;
        uint64_t tail;
        const char* data;
        uint8_t len;
    };

    constexpr size_t slot_of(Key k, size_t len) const {
        const uint64_t h = ((k.head ^ len) * mult_ + k.tail) * mult_;
        return size_t(h >> (64 - Bits));
    }

    constexpr bool fill() {
        slots_ = {};
        for (size_t i = 0; i < N; ++i) {
            const size_t s = slot_of({entries_[i].head, entries_[i].tail}, entries_[i].len);
            if (slots_[s] != 0) return false;
            slots_[s] = uint8_t(i + 1);
        }
        return true;
    }

    std::array<Entry, N> entries_{};
    std::array<uint8_t, kSlots> slots_{};  // entry number + 1; 0 is empty
    uint64_t mult_ = 0;
};

}  // namespace tidewell::core
