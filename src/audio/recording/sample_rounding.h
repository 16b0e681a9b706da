// Rounding to a 16-bit sample, used per sample on every pass over a recording: no library call.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>

namespace orvel::recording {

// The nearest sample, halves away from zero (as std::round); beyond the range it saturates and
// NaN is silence. Exact: below 2^15 a value's whole part and the rest both fit the type.
template <std::floating_point F>
inline std::int16_t round_to_sample(F value) {
  if (std::isnan(value)) return 0;
  if (value >= F(32767)) return 32767;
  if (value <= F(-32768)) return -32768;
  const auto whole = static_cast<std::int32_t>(value);  // toward zero
  const F rest = value - static_cast<F>(whole);
  return static_cast<std::int16_t>(whole + (rest >= F(0.5)) - (rest <= F(-0.5)));
}

// round_to_sample on four floats at once, lane by lane the same operations; NaN is made 0 first.
using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));
using Short4 = std::int16_t __attribute__((vector_size(8)));

inline Int4 round_to_samples(Float4 value) {
  const Float4 zero{}, top = zero + 32767.0f, bottom = zero - 32768.0f, half = zero + 0.5f;
  value = value == value ? value : zero;
  value = value >= top ? top : value;
  value = value <= bottom ? bottom : value;
  const Int4 whole = __builtin_convertvector(value, Int4);
  const Float4 rest = value - __builtin_convertvector(whole, Float4);
  return whole - (rest >= half) + (rest <= -half);  // a true comparison is -1
}

}  // namespace orvel::recording
