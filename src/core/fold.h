// The folding paths behind simd_is_ascii_lowercase and simd_lowercase_ascii, each
// callable on its own so the benchmark and tests can hold them side by side. All take
// any length; the vector ones hand inputs under 16 bytes to the word path.
#pragma once

#include <cstddef>

namespace tidewell::core {

bool cpu_has_avx2();

int is_lower_sse2(const char* p, size_t len);
void lower_sse2(const char* src, char* dst, size_t len);
// Only when cpu_has_avx2().
int is_lower_avx2(const char* p, size_t len);
void lower_avx2(const char* src, char* dst, size_t len);

}  // namespace tidewell::core
