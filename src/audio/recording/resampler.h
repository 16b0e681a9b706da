// Fixed-output windowed-sinc resampler for one mono device stream.
//
// Every block yields exactly kBlockFrames output frames; the caller asks needed_input_frames()
// before each block and passes exactly that many input frames. The filter is a 128-tap sinc
// tabulated at 512 sub-sample phases (squared 4-term Blackman-Harris window), linearly
// interpolated between phases. The history starts as silence, so the output is delayed by half
// the filter length (64 input frames) and the first frames ramp in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace orvel::recording {

struct ResampleError {
  enum class Kind : std::uint8_t { OutputTooSmall, WrongInputLength };
  Kind kind;
  std::string text;
};

class StreamResampler {
 public:
  static constexpr std::size_t kBlockFrames = 1024;
  static constexpr std::size_t kSincLength = 128;
  static constexpr std::size_t kOversampling = 512;
  static constexpr double kCutoff = 0.8947277;  // of the lower Nyquist frequency

  // ratio = output rate / input rate; refused unless finite and greater than zero.
  static std::expected<StreamResampler, std::string> create(double ratio);

  double ratio() const { return ratio_; }
  // From the next block on: a ratio slightly off the device's nominal one lets a stream follow a
  // device clock that runs fast or slow. The filter stays the one made for the first ratio.
  void set_ratio(double ratio) {
    ratio_ = ratio;
    step_ = 1.0 / ratio;
  }
  // Input frames per output frame.
  double step() const { return step_; }
  // How many input frames the first output frame stands behind the first input frame.
  static constexpr double kDelayFrames = static_cast<double>(kSincLength / 2);
  // Cutoff relative to the input's Nyquist frequency.
  double cutoff() const { return cutoff_; }

  std::size_t needed_input_frames() const;
  // Output room one block requires.
  std::size_t output_frames_max() const { return kBlockFrames; }

  // Consumes exactly needed_input_frames() frames and writes kBlockFrames frames to the front of
  // output.
  std::expected<void, ResampleError> process(std::span<const float> input, std::span<float> output);

 private:
  StreamResampler(double ratio, double cutoff);

  double ratio_;
  double step_;  // input frames per output frame
  double cutoff_;
  // (kOversampling + 1) rows of kSincLength taps; row r is the filter for a sub-sample offset of
  // r / kOversampling, so rows r and r + 1 always exist for interpolation.
  std::shared_ptr<const std::vector<float>> table_;
  std::vector<float> buffer_;  // history followed by the block being processed
  double position_;            // centre of the next output frame, in buffer_ frames
};

}  // namespace orvel::recording
