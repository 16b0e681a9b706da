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

}  // namespace orvel::recording
