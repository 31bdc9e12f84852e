// The scratch arena: alignment, growth that keeps earlier memory valid, rewinds that
// reuse memory, and sizes or alignments that cannot be served.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tidewell/core.h"

namespace {

// 64 KiB, the default starting capacity. The rewind tests expect the arena to return to exactly
// this capacity.
constexpr size_t kRequestCapacity = 65536;

// Ties one arena's lifetime to a scope: init in the constructor, destroy in the destructor.
// Because EXPECT is used, an init failure is reported but the test keeps running.
struct Arena {
    ScratchpadArena a{};
    explicit Arena(size_t capacity = kRequestCapacity) {
        EXPECT_EQ(scratchpad_init(&a, capacity), TIDEWELL_OK);
    }
    ~Arena() { scratchpad_destroy(&a); }
    // Defaults to 64-byte alignment. EXPECT rather than ASSERT is needed because ASSERT only works
    // in void functions. On failure the test is marked failed and whatever p holds is returned.
    char* alloc(size_t size, size_t alignment = 64) {
        void* p = nullptr;
        EXPECT_EQ(scratchpad_alloc(&a, size, alignment, &p), TIDEWELL_OK)
            << "size " << size << " alignment " << alignment;
        return static_cast<char*>(p);
    }
};

bool aligned(const void* p, size_t alignment) {
    // True when the address is a multiple of alignment; alignment must not be zero.
    return reinterpret_cast<uintptr_t>(p) % alignment == 0;
}

// Allocations filled with a pattern of their own, checked later: any overlap or any
// block freed too early shows as a changed byte (and to valgrind).
struct Filled {
    char* p;
    size_t size;
    char fill;
};
// ASSERT inside a void helper stops only this helper at the first changed byte. The calling test
// then carries on, still marked failed.
void check_intact(const std::vector<Filled>& blocks) {
    for (const Filled& f : blocks)
        for (size_t i = 0; i < f.size; ++i) ASSERT_EQ(f.p[i], f.fill) << "size " << f.size;
}

TEST(CoreArena, EveryPowerOfTwoAlignmentIsHonoured) {
    Arena arena(4096);
    std::vector<Filled> blocks;
    for (int round = 0; round < 3; ++round) {
        for (size_t alignment = 1; alignment <= (size_t(1) << 16); alignment <<= 1) {
            // Sizes stay within 1..100 and vary with both alignment and round, e.g. alignment 1,
            // round 0 gives 1+3=4; alignment 2 gives 1+6=7. That is 17 alignments times 3 rounds,
            // 51 blocks.
            const size_t size = 1 + (alignment * 3 + round) % 100;
            char* p = arena.alloc(size, alignment);
            ASSERT_TRUE(aligned(p, alignment)) << "alignment " << alignment;
            // The fill is the block's index, so neighbouring blocks hold different bytes and an
            // overlap shows.
            const char fill = char(blocks.size());
            std::memset(p, fill, size);
            blocks.push_back({p, size, fill});
        }
    }
    check_intact(blocks);
    EXPECT_EQ(arena.a.is_dynamic, 1);  // 64 KiB alignment cannot fit in 4096 bytes
}

TEST(CoreArena, GrowthKeepsEarlierAllocationsValid) {
    Arena arena(1024);
    EXPECT_EQ(arena.a.is_dynamic, 0);
    std::vector<Filled> blocks;
    size_t total = 0;
    // Runs until 1 MiB has been handed out, with sizes cycling through 1..700, e.g. i=0 gives 1,
    // i=1 gives 38, i=19 gives 1+703%700=4. This forces many growths past the 1024-byte start.
    for (size_t i = 0; total < 1 << 20; ++i) {
        const size_t size = 1 + (i * 37) % 700;
        char* p = arena.alloc(size);
        ASSERT_TRUE(aligned(p, 64));
        std::memset(p, char(i), size);
        blocks.push_back({p, size, char(i)});
        total += size;
    }
    // One allocation larger than doubling would give.
    char* big = arena.alloc(8 << 20);
    std::memset(big, 7, 8 << 20);
    blocks.push_back({big, size_t(8) << 20, 7});
    check_intact(blocks);
    EXPECT_EQ(arena.a.is_dynamic, 1);
    EXPECT_GE(arena.a.capacity, size_t(8) << 20);
    EXPECT_LE(arena.a.offset, arena.a.capacity);
}

TEST(CoreArena, RewindReusesTheMemory) {
    Arena arena;
    char* first = arena.alloc(100);
    arena.alloc(200);
    // The first 100 bytes take offsets 0..99; the next 64-aligned start is 128, so the 200-byte
    // block ends the offset at 328.
    EXPECT_EQ(arena.a.offset, 128u + 200u);
    arena.a.offset = 0;  // what Request.reset does
    EXPECT_EQ(arena.alloc(100), first);
    EXPECT_EQ(arena.a.capacity, kRequestCapacity);

    // After growth the rewind keeps the newest, larger block and frees the older ones
    // (valgrind sees any that are lost).
    for (int i = 0; i < 40; ++i) arena.alloc(4000);
    const size_t grown = arena.a.capacity;
    ASSERT_GT(grown, kRequestCapacity);
    void* newest = arena.a.buffer;
    arena.a.offset = 0;
    char* p = arena.alloc(64);
    // After a rewind, the first allocation is expected at the start of the newest buffer, with
    // capacity and the dynamic flag kept.
    EXPECT_EQ(p, newest);
    EXPECT_EQ(arena.a.capacity, grown);
    EXPECT_EQ(arena.a.is_dynamic, 1);
    // Rewound again: the same block, still reused, nothing new.
    arena.a.offset = 0;
    EXPECT_EQ(arena.alloc(64), p);
    for (int i = 0; i < 40; ++i) std::memset(arena.alloc(4000), 1, 4000);
}

TEST(CoreArena, RewindAfterAHugeRequestDropsBackToTheInitialCapacity) {
    Arena arena;
    arena.alloc(64);
    // A 16 MiB request, far above 16 times the starting capacity. Unlike the moderate growth
    // above, the test expects the rewind to discard this block.
    std::memset(arena.alloc(16 << 20), 3, 16 << 20);
    ASSERT_GT(arena.a.capacity, 16 * kRequestCapacity);
    arena.a.offset = 0;
    char* p = arena.alloc(64);
    EXPECT_EQ(p, arena.a.buffer);
    EXPECT_EQ(arena.a.capacity, kRequestCapacity);
    EXPECT_EQ(arena.a.is_dynamic, 0);
    std::memset(p, 1, 64);
}

TEST(CoreArena, ZeroSizeGivesDistinctPointers) {
    Arena arena;
    char* a = arena.alloc(0, 1);
    char* b = arena.alloc(0, 1);
    EXPECT_NE(a, b);
    // Zero-byte requests at alignment 1 still advance the offset by one each, which is what keeps
    // the two pointers apart.
    EXPECT_EQ(arena.a.offset, 2u);
}

TEST(CoreArena, ImpossibleRequestsFailCleanly) {
    Arena arena;
    char* before = arena.alloc(10);
    // Copied before the failing calls so the byte compare below proves none of them changed any
    // field.
    const ScratchpadArena snapshot = arena.a;
    struct Case {
        size_t size;
        size_t alignment;
        tidewell_err want;
    };
    for (const Case& c : {
             // Each case should be refused. Sizes or power-of-two alignments whose padding cannot
             // fit in size_t give OVERFLOW; alignment 0 or a non-power of two (3, 48, SIZE_MAX)
             // gives BAD_ARG.
             Case{SIZE_MAX, 64, TIDEWELL_ERR_OVERFLOW},
             Case{SIZE_MAX - 63, 64, TIDEWELL_ERR_OVERFLOW},
             Case{SIZE_MAX / 2, 64, TIDEWELL_ERR_OVERFLOW},
             Case{16, size_t(1) << 63, TIDEWELL_ERR_OVERFLOW},
             Case{SIZE_MAX / 4, size_t(1) << 62, TIDEWELL_ERR_OVERFLOW},
             Case{16, 0, TIDEWELL_ERR_BAD_ARG},
             Case{16, 3, TIDEWELL_ERR_BAD_ARG},
             Case{16, 48, TIDEWELL_ERR_BAD_ARG},
             Case{16, SIZE_MAX, TIDEWELL_ERR_BAD_ARG},
         }) {
        // A non-null start value, so the check below proves a failed call writes nullptr to out.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(scratchpad_alloc(&arena.a, c.size, c.alignment, &out), c.want)
            << "size " << c.size << " alignment " << c.alignment;
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(std::memcmp(&snapshot, &arena.a, sizeof snapshot), 0);
    }
    void* out = nullptr;
    // A null arena or a null out pointer is rejected the same way as a bad alignment.
    EXPECT_EQ(scratchpad_alloc(nullptr, 8, 64, &out), TIDEWELL_ERR_BAD_ARG);
    EXPECT_EQ(scratchpad_alloc(&arena.a, 8, 64, nullptr), TIDEWELL_ERR_BAD_ARG);
    // Still usable, and what it gave out before is intact.
    std::memset(before, 9, 10);
    EXPECT_TRUE(aligned(arena.alloc(10), 64));
}

TEST(CoreArena, MemoryThatCannotBeHadIsNoMemory) {
#if defined(__SANITIZE_ADDRESS__)
    // GTEST_SKIP returns from the test, so nothing below runs under AddressSanitizer.
    GTEST_SKIP() << "AddressSanitizer aborts on impossible allocations";
#endif
    Arena arena;
    const ScratchpadArena snapshot = arena.a;
    void* out = nullptr;
    // 2^61 bytes passes the overflow checks but cannot be obtained, so the expected code is NOMEM.
    // The arena must again be left byte-for-byte unchanged.
    EXPECT_EQ(scratchpad_alloc(&arena.a, size_t(1) << 61, 64, &out), TIDEWELL_ERR_NOMEM);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(std::memcmp(&snapshot, &arena.a, sizeof snapshot), 0);
    EXPECT_NE(arena.alloc(100), nullptr);
}

TEST(CoreArena, InitAndDestroyLifecycle) {
    ScratchpadArena a{};
    void* out = nullptr;
    // A zero-initialised arena, never passed to init, refuses allocation.
    EXPECT_EQ(scratchpad_alloc(&a, 8, 64, &out), TIDEWELL_ERR_BAD_ARG);  // not initialised
    EXPECT_EQ(scratchpad_init(nullptr, 64), TIDEWELL_ERR_BAD_ARG);
    EXPECT_EQ(scratchpad_init(&a, 0), TIDEWELL_ERR_BAD_ARG);
    EXPECT_EQ(scratchpad_init(&a, SIZE_MAX), TIDEWELL_ERR_OVERFLOW);
    ASSERT_EQ(scratchpad_init(&a, 128), TIDEWELL_OK);
    EXPECT_GE(a.capacity, 128u);
    EXPECT_EQ(a.offset, 0u);
    // Initialising an arena that already holds a buffer is refused rather than replacing that
    // buffer.
    EXPECT_EQ(scratchpad_init(&a, 128), TIDEWELL_ERR_BAD_ARG);  // would leak the first
    EXPECT_EQ(scratchpad_alloc(&a, 1000, 64, &out), TIDEWELL_OK);
    scratchpad_destroy(&a);
    EXPECT_EQ(a.buffer, nullptr);
    EXPECT_EQ(a.capacity, 0u);
    EXPECT_EQ(a.offset, 0u);
    // Destroy must tolerate an arena that was already destroyed, and also a null pointer.
    scratchpad_destroy(&a);
    scratchpad_destroy(nullptr);
    // A destroyed arena can be initialised again.
    ASSERT_EQ(scratchpad_init(&a, 64), TIDEWELL_OK);
    scratchpad_destroy(&a);
}

}  // namespace
