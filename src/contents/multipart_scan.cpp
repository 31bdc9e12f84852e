// The inner loop of tidewell.multipart: finding the next delimiter (CR LF "--" boundary)
// in a chunk of part data. The interpreter's bytes.find is good, but every byte of every
// upload passes through this search, so it gets a vector filter on the delimiter's
// first and last bytes (candidates are then compared in full).
//
// The delimiter's only CR is its first byte (a boundary holds no line break), so two
// candidates never overlap a matched prefix: the search is linear in the data, whatever
// the data holds.
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "contents_internal.h"

namespace tidewell::contents {

namespace {

using Finder = Py_ssize_t (*)(const unsigned char* s, Py_ssize_t n, const unsigned char* d,
                              Py_ssize_t m);

inline bool rest_matches(const unsigned char* at, const unsigned char* d, Py_ssize_t m) {
    return memcmp(at + 1, d + 1, static_cast<size_t>(m - 2)) == 0;
}

Py_ssize_t find_scalar(const unsigned char* s, Py_ssize_t n, const unsigned char* d, Py_ssize_t m,
                       Py_ssize_t from) {
    const unsigned char first = d[0], last = d[m - 1];
    for (Py_ssize_t i = from; i + m <= n; ++i) {
        if (s[i] == first && s[i + m - 1] == last && rest_matches(s + i, d, m)) return i;
    }
    return -1;
}

#if defined(__x86_64__)

Py_ssize_t find_sse2(const unsigned char* s, Py_ssize_t n, const unsigned char* d, Py_ssize_t m) {
    const __m128i first = _mm_set1_epi8(static_cast<char>(d[0]));
    const __m128i last = _mm_set1_epi8(static_cast<char>(d[m - 1]));
    Py_ssize_t i = 0;
    for (; i + m - 1 + 16 <= n; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + m - 1));
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        while (mask) {
            Py_ssize_t at = i + __builtin_ctz(mask);
            if (rest_matches(s + at, d, m)) return at;
            mask &= mask - 1;
        }
    }
    return find_scalar(s, n, d, m, i);
}

[[gnu::target("avx2")]] Py_ssize_t find_avx2(const unsigned char* s, Py_ssize_t n,
                                             const unsigned char* d, Py_ssize_t m) {
    const __m256i first = _mm256_set1_epi8(static_cast<char>(d[0]));
    const __m256i last = _mm256_set1_epi8(static_cast<char>(d[m - 1]));
    Py_ssize_t i = 0;
    // Two blocks per step: the loop is bound by loads, not by the branch.
    for (; i + m - 1 + 64 <= n; i += 64) {
        const auto* p = reinterpret_cast<const __m256i*>(s + i);
        const auto* q = reinterpret_cast<const __m256i*>(s + i + m - 1);
        __m256i e0 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(p), first),
                                      _mm256_cmpeq_epi8(_mm256_loadu_si256(q), last));
        __m256i e1 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(p + 1), first),
                                      _mm256_cmpeq_epi8(_mm256_loadu_si256(q + 1), last));
        if (_mm256_testz_si256(_mm256_or_si256(e0, e1), _mm256_or_si256(e0, e1))) [[likely]] {
            continue;
        }
        uint64_t mask =
            static_cast<uint32_t>(_mm256_movemask_epi8(e0)) |
            (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(e1))) << 32);
        while (mask) {
            Py_ssize_t at = i + __builtin_ctzll(mask);
            if (rest_matches(s + at, d, m)) return at;
            mask &= mask - 1;
        }
    }
    return find_scalar(s, n, d, m, i);
}

Finder pick_finder() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? find_avx2 : find_sse2;
}

#else

Py_ssize_t find_portable(const unsigned char* s, Py_ssize_t n, const unsigned char* d,
                         Py_ssize_t m) {
    return find_scalar(s, n, d, m, 0);
}

Finder pick_finder() {
    return find_portable;
}

#endif

const Finder finder = pick_finder();

}  // namespace

// _scan_delimiter(buf, delimiter, start) -> int
// The index of the first delimiter in buf[start:] when there is one (>= start). When
// there is none, -1 - k, where buf[k:] is the shortest end of the buffer that could be
// the beginning of a delimiter completed by the next chunk (k = len(buf) when none):
// the data before k is part data for certain, the rest must wait.
PyObject* scan_delimiter(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "_scan_delimiter() takes 3 arguments (%zd given)", nargs);
        return nullptr;
    }
    if (!PyBytes_Check(args[0])) return capi::argument_type("buf", "bytes", args[0]);
    if (!PyBytes_Check(args[1])) return capi::argument_type("delimiter", "bytes", args[1]);
    Py_ssize_t start = PyLong_AsSsize_t(args[2]);
    if (start == -1 && PyErr_Occurred()) return nullptr;
    const auto* s = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(args[0]));
    const auto* d = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(args[1]));
    const Py_ssize_t n = PyBytes_GET_SIZE(args[0]), m = PyBytes_GET_SIZE(args[1]);
    if (m < 2 || d[0] != '\r' || memchr(d + 1, '\r', m - 1)) {
        PyErr_SetString(PyExc_ValueError, "the delimiter must start with its only CR");
        return nullptr;
    }
    if (start < 0 || start > n) {
        PyErr_SetString(PyExc_ValueError, "start is outside the buffer");
        return nullptr;
    }
    Py_ssize_t found = finder(s + start, n - start, d, m);
    if (found >= 0) return PyLong_FromSsize_t(start + found);
    // No delimiter: the wait starts at the first CR of the last m - 1 bytes whose rest
    // of the buffer is a prefix of the delimiter.
    Py_ssize_t k = n - (m - 1);
    if (k < start) k = start;
    for (; k < n; ++k) {
        if (s[k] == '\r' && memcmp(s + k, d, static_cast<size_t>(n - k)) == 0) break;
    }
    return PyLong_FromSsize_t(-1 - k);
}

}  // namespace tidewell::contents
