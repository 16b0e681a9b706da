// tanh of four floats at once, for the stem mix. Where the build finds it (x86-64 with glibc 2.35
// or later: ORVEL_HAS_LIBMVEC_TANHF) it is the C library's own vector tanhf (libmvec: the function
// compilers call for vectorised loops under the x86-64 vector function ABI). It is within about
// one ulp, as accurate as the scalar tanhf, and several times faster per value. Elsewhere the
// scalar function runs on each lane.
#pragma once

#include "audio/recording/sample_rounding.h"

#include <cmath>

#ifdef ORVEL_HAS_LIBMVEC_TANHF
// libmvec's four-lane SSE variant, by its name in that ABI.
extern "C" orvel::recording::Float4 _ZGVbN4v_tanhf(orvel::recording::Float4 values);
#endif

namespace orvel::recording {

inline Float4 tanh4(Float4 values) {
#ifdef ORVEL_HAS_LIBMVEC_TANHF
  return _ZGVbN4v_tanhf(values);
#else
  for (int i = 0; i < 4; ++i) values[i] = std::tanh(values[i]);
  return values;
#endif
}

}  // namespace orvel::recording
