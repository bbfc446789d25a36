// Processor-specific code, kept to this one header. A kernel that gains from wider
// vectors is compiled twice from one body: for the baseline x86-64 target and for
// AVX2 (contraction stays off and AVX2 brings no FMA, so both give the same bits).
// The step's pass over the particles, most of a step, is compiled a third time for
// AVX-512, with 512-bit vectors preferred: the same operations in wider registers,
// with conversions AVX2 lacks (0.91 - 0.94 of the step's time on one thread on a
// Zen 5 processor; on many threads within the noise). The simulation's runtime says
// which one runs: the best the processor has unless a caller asks for less. Where
// the compiler cannot multiversion (another compiler or processor, or a build with
// TARVO_NO_AVX2), the baseline alone exists.
#pragma once

#include <utility>

#include "runtime.hpp"

#if !defined(TARVO_NO_AVX2) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARVO_HAVE_AVX2 1
// A function compiled for AVX2; it runs only where use_avx2 says so.
#define TARVO_TARGET_AVX2 __attribute__((target("avx2")))
// A function compiled for AVX-512; it runs only where use_avx512 says so. Everything it
// calls is inlined into it (flatten), the AVX2 helpers too, so that the whole of it
// is compiled for the wider vectors (GCC's preferred width; Clang takes no width in
// the attribute).
#if defined(__clang__)
#define TARVO_TARGET_AVX512 \
  __attribute__((target("avx2,avx512f,avx512vl,avx512dq,avx512bw"), flatten))
#else
#define TARVO_TARGET_AVX512                                                                 \
  __attribute__((target("avx2,avx512f,avx512vl,avx512dq,avx512bw,prefer-vector-width=512"), \
                 flatten))
#endif
// The body of a kernel, inlined into each compiled copy.
#define TARVO_KERNEL [[gnu::always_inline]] inline
#include <immintrin.h>
#else
#define TARVO_HAVE_AVX2 0
#define TARVO_TARGET_AVX2
#define TARVO_TARGET_AVX512
#define TARVO_KERNEL inline
#endif

namespace tarvo {

// Whether the AVX2 copies may run for this simulation.
inline bool use_avx2(const Runtime& rt) {
#if TARVO_HAVE_AVX2
  static const bool has = __builtin_cpu_supports("avx2") != 0;
  return has && rt.isa != Isa::baseline;
#else
  (void)rt;
  return false;
#endif
}

// Whether the AVX-512 copies may run: the processor has the foundation, the vector
// length, the double- and quadword and the byte and word instructions.
inline bool use_avx512(const Runtime& rt) {
#if TARVO_HAVE_AVX2
  static const bool has =
      __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512f") != 0 &&
      __builtin_cpu_supports("avx512vl") != 0 && __builtin_cpu_supports("avx512dq") != 0 &&
      __builtin_cpu_supports("avx512bw") != 0;
  return has && rt.isa == Isa::best;
#else
  (void)rt;
  return false;
#endif
}

// Calls the AVX2 copy of a kernel where it may run, else the baseline copy.
template <typename Avx2, typename Baseline, typename... Args>
decltype(auto) dispatch(const Runtime& rt, Avx2 avx2, Baseline baseline, Args&&... args) {
  return use_avx2(rt) ? avx2(std::forward<Args>(args)...) : baseline(std::forward<Args>(args)...);
}

// The same with an AVX-512 copy, which runs first where it may.
template <typename Avx512, typename Avx2, typename Baseline, typename... Args>
decltype(auto) dispatch_wide(const Runtime& rt, Avx512 avx512, Avx2 avx2, Baseline baseline,
                             Args&&... args) {
  if (use_avx512(rt)) return avx512(std::forward<Args>(args)...);
  return dispatch(rt, avx2, baseline, std::forward<Args>(args)...);
}

}  // namespace tarvo
