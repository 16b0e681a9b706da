// The capture format: a device's mix format brought into one extensible form, the sample
// layouts the capture thread converts from, and the sizes derived from the format. Pure
// functions, so every rule is tested without a device.
#pragma once

#include <pulse/sample.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace orvel::recording {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
  std::string to_string() const;  // "00000003-0000-0010-8000-00AA00389B71"
};

inline constexpr Guid kSubtypePcm{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid kSubtypeIeeeFloat{0x00000003, 0x0000, 0x0010,
                                        {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr std::uint16_t kTagPcm = 1;
inline constexpr std::uint16_t kTagIeeeFloat = 3;
inline constexpr std::uint16_t kTagExtensible = 0xFFFE;
inline constexpr std::uint16_t kExtensibleSize = 22;

// A device's mix format: plain (tag 1 or 3, extensible fields unused) or extensible, the form
// normalize_mix_format gives and the capture thread reports to its creator.
struct StreamFormat {
  std::uint16_t format_tag = kTagExtensible;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_sec = 0;
  std::uint32_t avg_bytes_per_sec = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;  // the container size
  std::uint16_t extra_size = kExtensibleSize;
  std::uint16_t valid_bits_per_sample = 0;
  std::uint32_t channel_mask = 0;
  Guid subformat{};
  bool operator==(const StreamFormat&) const = default;
  std::string debug() const;
};

enum class CaptureSampleFormat : std::uint8_t { Float32 = 0, Int16 = 1, Int24Packed = 2, Int24In32 = 3, Int32 = 4 };

const char* sample_format_name(CaptureSampleFormat format);
std::size_t bytes_per_sample(CaptureSampleFormat format);

// Brings a mix format into the extensible form; the error is the detail of "Failed to get mix
// format: {}" (an unknown tag, or no channels).
std::expected<StreamFormat, std::string> normalize_mix_format(const StreamFormat& mix);

// The sample layout of a normalised format; the error is the whole message (unsupported
// subformat or bit combination).
std::expected<CaptureSampleFormat, std::string> choose_sample_format(const StreamFormat& format);

// The server's sample spec as a mix format, and the sample spec to record with: the layouts the
// capture thread converts are recorded as they are (24-in-32 is asked for as s32, which puts
// the 24 bits at the top of the container as the layout expects); anything else is asked for as
// float32 at the same rate and channels.
struct ServerCaptureFormat {
  StreamFormat mix;  // plain
  pa_sample_spec record_spec{};
};
ServerCaptureFormat capture_format_for(const pa_sample_spec& device_spec);

// ceil(rate / 50) clamped to 256..1024 frames.
std::uint32_t chunk_frames(std::uint32_t samples_per_sec);
// 2 × channels × trunc(rate × 0.01), the product formed in single precision.
std::size_t ring_capacity(std::uint32_t samples_per_sec, std::uint16_t channels);

// floor(bytes / bytes per sample) samples; NaN and values outside [-1, 1] are kept.
std::vector<float> convert_samples(CaptureSampleFormat format, std::span<const std::uint8_t> bytes);

}  // namespace orvel::recording
