// The one SIMD dispatch of the library. Vector loops are written for x86-64 (SSE2 is
// part of it; AVX2 loops carry target("avx2")) and always sit beside plain loops that
// every build compiles; each place asks IESimdLevel() which to take. Every level
// gives the same bytes.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#define QP_SIMD_X86 1
#endif

namespace quire {

enum TIESimdLevel : std::uint8_t { simdScalar = 0, simdSSE2 = 1, simdAVX2 = 2 };

// The best level the processor offers (simdScalar where no vector loop is built).
TIESimdLevel IECpuSimdLevel();

// The level in use, fixed for the life of the process: the processor's, lowered by
// the environment variable QP_SIMD ("scalar", "sse2" or "avx2"), so that the plain
// loops can be run (the tests do) and compared on any machine.
TIESimdLevel IESimdLevel();

}  // namespace quire
