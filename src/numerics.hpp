// Helpers shared by several stages: the rounding point, the linear weights, the
// quiet-start amplitude and the random index.
//
// A formula is evaluated in double and rounded to a 32-bit float once, where its
// value is stored or handed to a single-precision elementary function; f32 marks
// each of those points.
#pragma once

#include <cmath>
#include <cstdint>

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
// quotient rounded to a float before the logarithm.
inline float amplitude(std::int32_t k, std::int32_t ne, float vte) {
  const float level = f32((k - 0.5) / ne);
  const float arg = f32(-2.0 * static_cast<double>(logf(level)));
  return f32(static_cast<double>(vte) * static_cast<double>(powf(arg, 0.5F)));
}

// Index trunc(n*r + 1) in 1..n for a draw 0 <= r < 1, formed in double and
// truncated without rounding to a float (a float could round n*r + 1 up to n + 1).
inline std::int32_t random_index(std::int32_t n, float r) {
  return static_cast<std::int32_t>(static_cast<double>(n) * static_cast<double>(r) + 1.0);
}

}  // namespace tarvo
