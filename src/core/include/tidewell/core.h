/* lib_tidewell_core.so: shared objects for well-known header names, methods and content
 * types; ASCII lower-casing; the per-request scratch arena.
 *
 * A plain C ABI, usable from C and C++. The modules that use it (tidewell.headers,
 * tidewell.messages, tidewell.scribe) link it with tidewell_link_core() in CMake, which
 * records DT_NEEDED lib_tidewell_core.so and RUNPATH $ORIGIN, so the loader finds it
 * beside the module files.
 *
 * Threads: every call comes from the thread that holds the interpreter. The interning
 * tables are read-only after tidewell_core_init(); an arena belongs to one owner.
 */
#ifndef TIDEWELL_CORE_H
#define TIDEWELL_CORE_H

#include <stddef.h>

#define TIDEWELL_CORE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* `struct _object` is the interpreter's PyObject; naming the struct rather than the
 * typedef keeps this header free of Python.h for users that only fold or allocate. */
struct _object;

/* ---- Status ---------------------------------------------------------------------- */

/* Callers need only tell TIDEWELL_OK from the rest. */
typedef enum tidewell_err {
    TIDEWELL_OK = 0,
    TIDEWELL_ERR_NOMEM = 1,
    TIDEWELL_ERR_BAD_ARG = 2,
    TIDEWELL_ERR_OVERFLOW = 3,
    TIDEWELL_ERR_SIMD_UNSUPPORTED = 4,
    TIDEWELL_ERR_ARENA_EXHAUSTED = 5,
    TIDEWELL_ERR_PARSE_FAILED = 6,
    TIDEWELL_ERR_NOT_FOUND = 7
} tidewell_err;

/* ---- Interning ------------------------------------------------------------------- */

/* Creates the shared objects. Every module that links this library calls it from its own
 * init function (PyInit_headers, PyInit_messages, PyInit_scribe; the test probe too),
 * with the interpreter lock held, before any lookup. Idempotent: the first successful
 * call creates the objects, later calls return 0 at once. Returns 0, or -1 with an
 * interpreter exception set (nothing is kept then, so a later call tries again).
 * The objects live until the process ends. Before a successful init every lookup below
 * returns NULL. */
TIDEWELL_CORE_API int tidewell_core_init(void);

/* Lookups: exact byte match, no case folding, no exception ever set. Each returns a
 * BORROWED reference to the one shared object for the name, or NULL when the bytes are
 * not a known name; callers take their own reference.
 *   header names: lower-case `bytes` (content-type, host, cookie, ...);
 *   methods: interned `str` (GET HEAD POST PUT DELETE CONNECT OPTIONS TRACE PATCH), the
 *     same objects as the interpreter's own interned literals;
 *   content types: `bytes` (application/json, text/html; charset=utf-8, ...). */
TIDEWELL_CORE_API struct _object* get_interned_header_name_bytes(const char* data, size_t len);
TIDEWELL_CORE_API struct _object* get_interned_method_str(const char* data, size_t len);
TIDEWELL_CORE_API struct _object* get_interned_content_type_bytes(const char* data, size_t len);

/* ---- ASCII folding --------------------------------------------------------------- */

/* Non-zero exactly when no byte lies in 'A'..'Z'. `data` may be NULL when `len` is 0. */
TIDEWELL_CORE_API int simd_is_ascii_lowercase(const char* data, size_t len);

/* Writes `len` bytes to `dst`: 'A'..'Z' become 'a'..'z', every other byte (128 and above
 * included) is copied unchanged. `src` and `dst` must not overlap, except that they may
 * be the same pointer (folding in place). */
TIDEWELL_CORE_API void simd_lowercase_ascii(const char* src, char* dst, size_t len);

/* ---- Scratch arena --------------------------------------------------------------- */

/* Embedded by value in every Request. Only the library writes `buffer`, `capacity` and
 * `is_dynamic`; the owner may read `capacity` and `offset` and rewinds the arena by
 * setting `offset` to 0. A zero-filled record is "not initialised".
 *
 * The memory is a chain of blocks; the record describes the newest one: `buffer` is its
 * first usable byte, `capacity` its usable size, `offset` the bytes of it handed out.
 * When an allocation does not fit, a new block (at least twice as large) is chained in
 * front, so pointers handed out earlier stay valid until the rewind.
 *
 * Rewind after growth: the first allocation after `offset` was set to 0 frees the older
 * blocks and reuses the newest, largest block from its start; when that block exceeds
 * 16 times the initial capacity it is also swapped for a fresh block of the initial
 * capacity, so one unusually large request does not pin its memory in a pooled object.
 * A rewound arena is thus valid and reusable, and holds one block after its next
 * allocation. `is_dynamic` is 1 while the newest block came from growth (it is larger
 * than the capacity given to scratchpad_init), else 0. */
typedef struct ScratchpadArena {
    void* buffer;
    size_t capacity;
    size_t offset;
    int is_dynamic;
} ScratchpadArena;

/* Sets up `arena` to hand out at least `capacity` bytes. The record must be zero-filled
 * or destroyed: initialising a record that still holds memory returns
 * TIDEWELL_ERR_BAD_ARG rather than leaking it. NULL arena or capacity 0: BAD_ARG;
 * a capacity too large to allocate: OVERFLOW; out of memory: NOMEM. */
TIDEWELL_CORE_API tidewell_err scratchpad_init(ScratchpadArena* arena, size_t capacity);

/* Hands out `size` bytes aligned to `alignment` (a power of two; callers pass 64 unless
 * they need another) into `*out`. The memory is valid until the arena is rewound or
 * destroyed. A size of 0 gets a valid, distinct 1-byte allocation. On any status other
 * than TIDEWELL_OK no memory was given and `*out` is NULL (when `out` is not NULL):
 *   BAD_ARG: NULL arena or out, an arena not initialised, an alignment that is 0 or not
 *            a power of two;
 *   OVERFLOW: size plus alignment padding beyond what a block can hold;
 *   NOMEM: growth failed (the arena is unchanged and still usable). */
TIDEWELL_CORE_API tidewell_err scratchpad_alloc(ScratchpadArena* arena, size_t size,
                                                size_t alignment, void** out);

/* Frees every block and zero-fills the record (which may then be initialised again).
 * Safe on a zero-filled record and when called twice; NULL is ignored. */
TIDEWELL_CORE_API void scratchpad_destroy(ScratchpadArena* arena);

#ifdef __cplusplus
} /* extern "C" */

#include <cstddef>
/* Requests embed the record by value: its layout is part of the ABI. */
static_assert(offsetof(ScratchpadArena, buffer) == 0);
static_assert(offsetof(ScratchpadArena, capacity) == sizeof(void*));
static_assert(offsetof(ScratchpadArena, offset) == 2 * sizeof(void*));
static_assert(offsetof(ScratchpadArena, is_dynamic) == 3 * sizeof(void*));
#endif

#endif /* TIDEWELL_CORE_H */
