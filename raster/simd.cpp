#include "raster/simd.h"

#include <cstdlib>
#include <cstring>

namespace quire {

namespace {

TIESimdLevel Detect() {
#ifdef QP_SIMD_X86
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? simdAVX2 : simdSSE2;
#else
  return simdScalar;
#endif
}

// The cap QP_SIMD names; an unknown or missing value leaves the processor's level.
TIESimdLevel Cap() {
  const char* v = std::getenv("QP_SIMD");
  if (v == nullptr) return simdAVX2;
  if (std::strcmp(v, "scalar") == 0) return simdScalar;
  if (std::strcmp(v, "sse2") == 0) return simdSSE2;
  return simdAVX2;
}

}  // namespace

TIESimdLevel IECpuSimdLevel() {
  static const TIESimdLevel level = Detect();
  return level;
}

TIESimdLevel IESimdLevel() {
  static const TIESimdLevel level = [] {
    const TIESimdLevel cpu = IECpuSimdLevel(), cap = Cap();
    return cap < cpu ? cap : cpu;
  }();
  return level;
}

}  // namespace quire
