// Helpers shared by several stages: the rounding point, the linear weights, the
// quiet-start amplitude and the random index.
//
// A formula is evaluated in double and rounded to a 32-bit float once, where its
// value is stored or handed to a single-precision elementary function; f32 marks
// each of those points.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "state.hpp"

namespace tarvo {

inline constexpr float f32(double v) {
  return static_cast<float>(v);
}

inline constexpr float twopi = 6.2831855F;  // 2*pi in single precision, for phase angles

// Linear (cloud-in-cell) weighting of a mesh coordinate xa = x/dx: the position
// lies between node j1 = trunc(xa) and node j1 + 1, with weights f1 = 1 - f2 and
// f2 = xa - j1. Charge assignment and the pusher both use it, so the two always
// agree. The caller keeps xa finite and well inside the int32 range.
//
// The weights are formed in single precision, which changes nothing: each is one
// operation on two floats (xa - j1, j1 < 2^24 being exact as a float, and 1 - f2),
// and double carries more than twice float's precision, so the double result
// rounded to float is exactly the float operation's result.
struct Weights {
  std::int32_t j1;
  float f1;
  float f2;
};

inline Weights linear_weights(float xa) {
  const auto j1 = static_cast<std::int32_t>(xa);
  const float f2 = xa - static_cast<float>(j1);
  return {j1, 1.0F - f2, f2};
}

// Quiet-start amplitude of level k in 1..ne: vte * (-2 ln((k - 0.5)/ne))^0.5, the
// quotient rounded to a float before the logarithm. Above npm electrons the
// levels near 1 would merge as floats (their spacing 1/ne nears the float spacing
// 2^-24 below 1), so there the level stays in double and the amplitude is rounded
// once.
inline float amplitude(std::int32_t k, std::int32_t ne, float vte) {
  if (ne <= npm) {
    const float level = f32((k - 0.5) / ne);
    const float arg = f32(-2.0 * static_cast<double>(logf(level)));
    return f32(static_cast<double>(vte) * static_cast<double>(powf(arg, 0.5F)));
  }
  const double level = (k - 0.5) / ne;
  return f32(static_cast<double>(vte) * std::sqrt(-2.0 * std::log(level)));
}

// Index trunc(n*r + 1) in 1..n for a draw 0 <= r < 1, formed in double and
// truncated without rounding to a float (a float could round n*r + 1 up to n + 1).
inline std::int32_t random_index(std::int32_t n, double r) {
  return std::min(n, static_cast<std::int32_t>(static_cast<double>(n) * r + 1.0));
}

// A random index in 1..n from `stream`: a 24-bit draw up to npm (2^24 draws spread
// over n indices evenly within n/2^24), a 48-bit draw above, so that every index
// stays equally likely within about n/2^48 also for 2^30 electrons.
inline std::int32_t draw_index(Stream& stream, std::int32_t seed, std::int32_t n) {
  return n <= npm ? random_index(n, urand(stream, seed)) : random_index(n, urand48(stream, seed));
}

}  // namespace tarvo
