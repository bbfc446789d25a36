// Processor-specific code, kept to this one header. A kernel that gains from wider
// vectors is compiled twice from one body: for the baseline x86-64 target and for
// AVX2 (contraction stays off and AVX2 brings no FMA, so both give the same bits).
// The simulation's runtime says which one runs: the best the processor has unless
// a caller asks for the baseline. Where the compiler cannot multiversion (another
// compiler or processor, or a build with TARVO_NO_AVX2), the baseline alone exists.
#pragma once

#include <utility>

#include "runtime.hpp"

#if !defined(TARVO_NO_AVX2) && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARVO_HAVE_AVX2 1
// A function compiled for AVX2; it runs only where use_avx2 says so.
#define TARVO_TARGET_AVX2 __attribute__((target("avx2")))
// The body of a kernel, inlined into each compiled copy.
#define TARVO_KERNEL [[gnu::always_inline]] inline
#include <immintrin.h>
#else
#define TARVO_HAVE_AVX2 0
#define TARVO_TARGET_AVX2
#define TARVO_KERNEL inline
#endif

namespace tarvo {

// Whether the AVX2 copies may run for this simulation.
inline bool use_avx2(const Runtime& rt) {
#if TARVO_HAVE_AVX2
  static const bool has = __builtin_cpu_supports("avx2") != 0;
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

}  // namespace tarvo
