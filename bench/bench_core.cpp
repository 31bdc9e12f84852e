// lib_tidewell_core side by side with what it replaces: name lookups against a hash map
// and a single compare (the floor), folding against a byte loop and the compiler's own
// vectorised loop, arena allocation against malloc/free. Medians of ns/op over repeated
// batches, and ratios; one process, no interpreter.
//
//   build/<dir>/bench/bench_core [seconds-per-case, default 0.2]
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fold.h"
#include "names.h"
#include "tidewell/core.h"

namespace {

// Seconds of sampling per body; main replaces it with argv[1]. Sampling in measure runs for this
// times the number of bodies, so three bodies at 0.2 get about 0.6 s.
double budget = 0.2;  // seconds per measured case

template <class T>
inline void keep(const T& v) {
    // The value is an asm input and memory is clobbered, so the compiler must compute the value
    // and cannot drop the call that produced it as dead code.
    asm volatile("" : : "g"(v) : "memory");
}
inline void clobber() {
    // A compiler barrier with no inputs. Memory may have changed, so calls with the same arguments
    // cannot be hoisted out of a loop or merged into one.
    asm volatile("" : : : "memory");
}

// CLOCK_MONOTONIC keeps changes to the wall clock out of the timings.
double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

using Body = std::function<void(size_t)>;

// Median ns per operation of each body (`body(n)` does n operations). The bodies take
// turns, batch by batch, so a neighbour's load on this shared machine hits them alike
// and the ratios hold even when the absolute times drift.
std::vector<double> measure(const std::vector<Body>& bodies) {
    // Calibration: each body's batch doubles until one run takes more than 0.2 ms. At 5 ns/op,
    // 32768 ops take 0.164 ms and 65536 take 0.328 ms, so the batch stays at 65536.
    std::vector<size_t> batch(bodies.size(), 1);
    for (size_t b = 0; b < bodies.size(); ++b) {
        for (;;) {
            const double t0 = now();
            bodies[b](batch[b]);
            if (now() - t0 > 2e-4) break;
            batch[b] *= 2;
        }
    }
    std::vector<std::vector<double>> samples(bodies.size());
    // The deadline scales with the number of bodies, so each body gets about `budget` seconds of
    // samples.
    const double end = now() + budget * double(bodies.size());
    // Each round adds one sample to every body, so samples[0] counts the rounds. At least 9 rounds
    // run even when the budget is 0 or already used up.
    while (now() < end || samples[0].size() < 9) {
        for (size_t b = 0; b < bodies.size(); ++b) {
            const double t0 = now();
            bodies[b](batch[b]);
            samples[b].push_back((now() - t0) * 1e9 / double(batch[b]));
        }
    }
    std::vector<double> medians;
    for (std::vector<double>& s : samples) {
        // nth_element puts the middle element in place without a full sort. For an even count this
        // takes the upper middle: with 10 samples, index 5.
        std::nth_element(s.begin(), s.begin() + s.size() / 2, s.end());
        medians.push_back(s[s.size() / 2]);
    }
    return medians;
}

// Every name in its own heap buffer, as header names arrive in their own bytes objects.
std::vector<std::string> owned(std::initializer_list<const char*> names) {
    // Each const char* becomes a separate std::string.
    return {names.begin(), names.end()};
}

// ------------------------------------------------------------------ name lookups

// Not inlined: the modules reach the lookup through a call into the library.
[[gnu::noinline]] int header_lookup(const char* p, size_t len) {
    return tidewell::core::header_name_index(p, len);
}

void bench_lookups() {
    // What a browser request carries, as a server hands the names over.
    const auto hits =
        owned({"host", "user-agent", "accept", "accept-encoding", "accept-language", "cookie",
               "referer", "content-type", "content-length", "x-forwarded-for", "sec-fetch-mode",
               "if-none-match", "access-control-request-method", "origin"});
    // Names it does not know, and known ones in another case (the headers module asks
    // with the name as given first).
    const auto misses =
        owned({"x-api-key", "x-custom-trace", "sec-gpc", "x-amzn-trace-id", "Content-Type", "Host",
               "User-Agent", "x-csrftoken", "baggage", "traceparent", "x-b3-traceid", "cf-ray",
               "x-envoy-attempt-count", "Accept"});
    // The views point at the library's own name table, and each value is its index there, so map
    // results are the same numbers header_name_index returns.
    std::unordered_map<std::string_view, int> map;
    for (size_t i = 0; i < tidewell::core::kHeaderNames.size(); ++i)
        map.emplace(tidewell::core::kHeaderNames[i], int(i));

    // Every body walks its list round-robin (i % size), so 14 names repeat in a fixed order.
    auto ours = [&](const std::vector<std::string>* names) -> Body {
        return [names](size_t n) {
            for (size_t i = 0; i < n; ++i) {
                const std::string& s = (*names)[i % names->size()];
                keep(header_lookup(s.data(), s.size()));
            }
        };
    };
    auto hashmap = [&](const std::vector<std::string>* names) -> Body {
        return [names, &map](size_t n) {
            for (size_t i = 0; i < n; ++i) {
                const std::string& s = (*names)[i % names->size()];
                auto it = map.find(std::string_view(s));
                keep(it == map.end() ? -1 : it->second);
            }
        };
    };
    // The floor: a length check and one compare against a name given in advance.
    auto floor = [&](const std::vector<std::string>* names) -> Body {
        return [names](size_t n) {
            for (size_t i = 0; i < n; ++i) {
                const std::string& s = (*names)[i % names->size()];
                // Each name is compared with the next one in its list. The names in each list are
                // distinct, so the result is always false; this times the length check and memcmp,
                // not a match.
                const std::string& want = (*names)[(i + 1) % names->size()];
                keep(s.size() == want.size() && std::memcmp(s.data(), want.data(), s.size()) == 0);
            }
        };
    };
    std::printf("header-name lookup (ns/op; 14 names round-robin)\n");
    std::printf("  %-6s %8s %14s %10s %12s %12s\n", "case", "ours", "unordered_map", "1 compare",
                "ours/map", "ours/floor");
    for (auto [label, names] : {std::pair{"hit", &hits}, std::pair{"miss", &misses}}) {
        // The results follow the order of the bodies: t[0] ours, t[1] the map, t[2] the floor.
        const auto t = measure({ours(names), hashmap(names), floor(names)});
        std::printf("  %-6s %8.2f %14.2f %10.2f %12.2f %12.2f\n", label, t[0], t[1], t[2],
                    t[0] / t[1], t[0] / t[2]);
    }
    std::printf("\n");
}

// ------------------------------------------------------------------ folding

[[gnu::noinline, gnu::optimize("no-tree-vectorize")]] void scalar_lower(const char* s, char* d,
                                                                        size_t n) {
    // no-tree-vectorize keeps this loop one byte per step. Adding 32 maps 'A'..'Z' to 'a'..'z'.
    for (size_t i = 0; i < n; ++i) d[i] = (s[i] >= 'A' && s[i] <= 'Z') ? char(s[i] + 32) : s[i];
}
// Returns at the first uppercase byte. On the all-lower input of the second table it scans every
// byte.
[[gnu::noinline, gnu::optimize("no-tree-vectorize")]] int scalar_is_lower(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (s[i] >= 'A' && s[i] <= 'Z') return 0;
    return 1;
}
// The limit: the same call doing nothing.
[[gnu::noinline]] void empty_lower(const char*, char*, size_t) {
    // The barrier keeps the empty call from being optimised away, so this column measures only the
    // call and loop cost that ours/empty divides by.
    clobber();
}
[[gnu::noinline]] int empty_is_lower(const char*, size_t) {
    clobber();
    return 1;
}
// The same loop as scalar_lower without the attribute, so the compiler is free to vectorise it.
[[gnu::noinline]] void autovec_lower(const char* s, char* d, size_t n) {
    for (size_t i = 0; i < n; ++i) d[i] = (s[i] >= 'A' && s[i] <= 'Z') ? char(s[i] + 32) : s[i];
}
[[gnu::noinline]] int autovec_is_lower(const char* s, size_t n) {
    unsigned any = 0;
    // The subtraction wraps below 'A', so only 'A'..'Z' fall under 26. For example, '-' gives
    // 45-65 = -20, which becomes 236. Having no early exit leaves the loop free of branches for
    // the vectoriser.
    for (size_t i = 0; i < n; ++i) any |= unsigned(uint8_t(s[i] - 'A') < 26);
    return any == 0;
}

void bench_folding() {
    // AVX2 is checked at run time; the avx2 body is only added where the CPU has it.
    const bool avx2 = tidewell::core::cpu_has_avx2();
    const size_t sizes[] = {8, 16, 24, 32, 64, 256};
    for (int kind = 0; kind < 2; ++kind) {
        std::printf("%s (ns/op; mixed-case header-like text)\n",
                    kind == 0 ? "simd_lowercase_ascii" : "simd_is_ascii_lowercase (all lower)");
        std::printf("  %5s %8s %8s %8s %8s %8s %8s %12s %13s %11s\n", "bytes", "ours", "scalar",
                    "autovec", "sse2", "avx2", "empty", "scalar/ours", "autovec/ours",
                    "ours/empty");
        for (size_t len : sizes) {
            std::string src, dst(len, '\0');
            // Repeats the 24-character text to fill len bytes. For 32 bytes it wraps around and
            // continues with "Content-".
            for (size_t i = 0; i < len; ++i) src += "Content-Type-X-Forwarded"[i % 24];
            // Setting bit 0x20 lowercases the letters and leaves '-' unchanged, since that bit is
            // already set there. Every byte then passes the lowercase check.
            if (kind == 1)
                for (char& c : src) c = char(c | 0x20);
            const char* s = src.data();
            char* d = dst.data();
            using Lower = void (*)(const char*, char*, size_t);
            using IsLower = int (*)(const char*, size_t);
            // The pointers and len are captured by value. kind decides whether the lowering or the
            // checking function of each pair is timed.
            auto run = [&](Lower lower, IsLower is_lower) -> Body {
                if (kind == 0) {
                    return [=](size_t n) {
                        for (size_t i = 0; i < n; ++i) {
                            // A barrier on every iteration, so repeated calls on unchanged input
                            // are not folded into one.
                            clobber();
                            lower(s, d, len);
                        }
                    };
                }
                return [=](size_t n) {
                    for (size_t i = 0; i < n; ++i) {
                        clobber();
                        keep(is_lower(s, len));
                    }
                };
            };
            // The order here fixes the indices read back below.
            std::vector<Body> bodies = {
                run(simd_lowercase_ascii, simd_is_ascii_lowercase),
                run(scalar_lower, scalar_is_lower),
                run(autovec_lower, autovec_is_lower),
                run(tidewell::core::lower_sse2, tidewell::core::is_lower_sse2),
                run(empty_lower, empty_is_lower),
            };
            if (avx2)
                bodies.push_back(run(tidewell::core::lower_avx2, tidewell::core::is_lower_avx2));
            auto t = measure(bodies);
            // Without AVX2 only five results come back; resizing makes t[5] 0, so the avx2 column
            // prints 0.00.
            t.resize(6, 0.0);
            // The names follow the body order; the printf below puts a2 before empty to match the
            // header.
            const double o = t[0], sc = t[1], av = t[2], s2 = t[3], empty = t[4], a2 = t[5];
            std::printf("  %5zu %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %12.2f %13.2f %11.2f\n", len, o,
                        sc, av, s2, a2, empty, sc / o, av / o, o / empty);
        }
        std::printf("\n");
    }
}

// ------------------------------------------------------------------ arena

void bench_arena() {
    // A request's worth: 32 allocations of mixed small sizes, then the rewind.
    const size_t sizes[] = {64, 24, 200, 8, 512, 48, 96, 1024};
    // 64 KiB is far above one rewind's use. Per 8 sizes, each padded to 64 bytes, that is 2176
    // bytes, so 32 allocations need 8704.
    ScratchpadArena arena{};
    if (scratchpad_init(&arena, 65536) != TIDEWELL_OK) std::abort();
    std::vector<void*> held(32);
    const auto t = measure({
        [&](size_t n) {
            for (size_t i = 0; i < n; ++i) {
                void* p;
                // i & 7 cycles through the 8 sizes. The return status is kept so the call counts
                // as used.
                keep(scratchpad_alloc(&arena, sizes[i & 7], 64, &p));
                keep(p);
                // Every 32nd allocation rewinds the arena by resetting its offset directly, the
                // counterpart of freeing the batch in the libc bodies.
                if ((i & 31) == 31) arena.offset = 0;
            }
        },
        [&](size_t n) {
            for (size_t i = 0; i < n; ++i) {
                void* p = nullptr;
                // Asks for the same 64-byte alignment the arena is given, for a like-for-like
                // column.
                if (posix_memalign(&p, 64, sizes[i & 7]) != 0) std::abort();
                keep(p);
                // held keeps each batch of 32 pointers so they can all be freed together,
                // mirroring the arena's single rewind.
                held[i & 31] = p;
                if ((i & 31) == 31)
                    for (void*& q : held) std::free(q);
            }
        },
        [&](size_t n) {
            for (size_t i = 0; i < n; ++i) {
                // Plain malloc with no alignment request, as a second baseline.
                void* p = std::malloc(sizes[i & 7]);
                keep(p);
                held[i & 31] = p;
                if ((i & 31) == 31)
                    for (void*& q : held) std::free(q);
            }
        },
    });
    // Released only after measure returns, since the arena body uses it on every round.
    scratchpad_destroy(&arena);
    const double ours = t[0], libc = t[1], plain = t[2];
    std::printf("scratchpad_alloc (ns/op; 32 mixed sizes per rewind, 64-byte aligned)\n");
    std::printf("  %8s %16s %14s %16s %14s\n", "ours", "posix_memalign", "malloc", "ours/memalign",
                "ours/malloc");
    std::printf("  %8.2f %16.2f %14.2f %16.2f %14.2f\n\n", ours, libc, plain, ours / libc,
                ours / plain);
}

}  // namespace

int main(int argc, char** argv) {
    // atof gives 0 for text that is not a number; measure still takes its minimum of 9 rounds
    // then.
    if (argc > 1) budget = std::atof(argv[1]);
    std::printf("bench_core: lib_tidewell_core (avx2 %s)\n\n",
                tidewell::core::cpu_has_avx2() ? "available" : "not available");
    bench_lookups();
    bench_folding();
    bench_arena();
    return 0;
}
