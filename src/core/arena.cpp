// The per-request scratch arena: a bump allocator over a chain of blocks.
//
// Each block starts with a 64-byte header, so block data is 64-byte aligned and the
// common 64-byte request needs no padding. The record's `buffer` points just past the
// newest block's header; older blocks hang off `prev` until the arena is rewound or
// destroyed. Rewinding is the owner writing offset = 0, which the library only notices at
// the next allocation: a newest block with an older one behind it and nothing handed out
// can only mean a rewind, because growth always hands out at least one byte of the new
// block at once.
#include <cstdint>
#include <cstdlib>
#include <new>

#include "tidewell/core.h"

namespace {

struct alignas(64) Block {
    Block* prev;     // the block filled before this one, or null
    size_t size;     // usable bytes after the header
    size_t initial;  // the capacity given to scratchpad_init
};
static_assert(sizeof(Block) == 64);

// Keeps every size computation below far from wrapping, and is beyond any real malloc.
constexpr size_t kMaxBlock = (SIZE_MAX >> 2);
// A rewound arena keeps a grown block up to this multiple of its initial capacity.
constexpr size_t kRetainFactor = 16;

inline Block* block_of(const ScratchpadArena* a) {
    return reinterpret_cast<Block*>(static_cast<char*>(a->buffer) - sizeof(Block));
}
inline char* data_of(Block* b) {
    return reinterpret_cast<char*>(b + 1);
}

// `size` <= kMaxBlock.
Block* new_block(size_t size, Block* prev, size_t initial) {
    const size_t total = (sizeof(Block) + size + 63) & ~size_t(63);
    void* mem = nullptr;
    if (posix_memalign(&mem, 64, total) != 0) return nullptr;
    return new (mem) Block{prev, size, initial};
}

void free_chain(Block* b) {
    while (b) {
        Block* prev = b->prev;
        std::free(b);
        b = prev;
    }
}

void use_block(ScratchpadArena* a, Block* b) {
    a->buffer = data_of(b);
    a->capacity = b->size;
    a->offset = 0;
    a->is_dynamic = b->size > b->initial;
}

// The first allocation after a rewind: drop the blocks that only held older allocations,
// and a newest block grown too large to keep for every later request.
[[gnu::noinline, gnu::cold]] void settle_after_rewind(ScratchpadArena* a) {
    Block* newest = block_of(a);
    free_chain(newest->prev);
    newest->prev = nullptr;
    if (newest->size / kRetainFactor > newest->initial) {
        // Keep the large block when a fresh one cannot be had: memory, not correctness.
        if (Block* fresh = new_block(newest->initial, nullptr, newest->initial)) {
            std::free(newest);
            use_block(a, fresh);
        }
    }
}

[[gnu::noinline]] tidewell_err grow_and_alloc(ScratchpadArena* a, size_t size, size_t alignment,
                                              void** out) {
    // Block data is 64-byte aligned, so padding beyond that is the most a larger
    // alignment can cost in a fresh block.
    const size_t pad = alignment > 64 ? alignment - 64 : 0;
    if (size > kMaxBlock || pad > kMaxBlock - size) return TIDEWELL_ERR_OVERFLOW;
    const size_t need = size + pad;
    Block* old = block_of(a);
    size_t want = old->size <= kMaxBlock / 2 ? old->size * 2 : kMaxBlock;
    if (want < need) want = need;
    Block* b = new_block(want, old, old->initial);
    if (!b && want > need) b = new_block(need, old, old->initial);
    if (!b) return TIDEWELL_ERR_NOMEM;
    use_block(a, b);
    const uintptr_t base = reinterpret_cast<uintptr_t>(a->buffer);
    const size_t start = (0 - base) & (alignment - 1);
    *out = data_of(b) + start;
    a->offset = start + size;
    return TIDEWELL_OK;
}

}  // namespace

extern "C" tidewell_err scratchpad_init(ScratchpadArena* a, size_t capacity) {
    if (!a || capacity == 0 || a->buffer) return TIDEWELL_ERR_BAD_ARG;
    if (capacity > kMaxBlock) return TIDEWELL_ERR_OVERFLOW;
    Block* b = new_block(capacity, nullptr, capacity);
    if (!b) return TIDEWELL_ERR_NOMEM;
    use_block(a, b);
    return TIDEWELL_OK;
}

extern "C" tidewell_err scratchpad_alloc(ScratchpadArena* a, size_t size, size_t alignment,
                                         void** out) {
    if (out) *out = nullptr;
    if (!a || !out || !a->buffer || alignment == 0 || (alignment & (alignment - 1)) != 0)
        [[unlikely]] {
        return TIDEWELL_ERR_BAD_ARG;
    }
    // Every allocation takes at least one byte: distinct pointers, and a grown block is
    // never left with offset 0 (which would read as a rewind).
    if (size == 0) size = 1;
    if (a->offset == 0 && block_of(a)->prev) [[unlikely]] {
        settle_after_rewind(a);
    }
    const size_t offset = a->offset;
    const size_t capacity = a->capacity;
    if (offset <= capacity) [[likely]] {
        const uintptr_t cur = reinterpret_cast<uintptr_t>(a->buffer) + offset;
        const size_t pad = (0 - cur) & (alignment - 1);
        const size_t room = capacity - offset;
        if (pad <= room && size <= room - pad) [[likely]] {
            *out = reinterpret_cast<void*>(cur + pad);
            a->offset = offset + pad + size;
            return TIDEWELL_OK;
        }
    }
    return grow_and_alloc(a, size, alignment, out);
}

extern "C" void scratchpad_destroy(ScratchpadArena* a) {
    if (!a || !a->buffer) return;
    free_chain(block_of(a));
    a->buffer = nullptr;
    a->capacity = 0;
    a->offset = 0;
    a->is_dynamic = 0;
}
