/*
 * Describes capture formats and decodes captured bytes to float samples. capture_format_for maps a
 * server sample spec to a spec to record with and a plain PCM or float mix format, which is the
 * kind normalize_mix_format expands by adding a subformat, container width and channel mask.
 * choose_sample_format maps that result to one of five CaptureSampleFormat layouts, and
 * convert_samples decodes little-endian bytes of a layout into floats. chunk_frames and
 * ring_capacity size buffers from the sample rate.
 */
#include "audio/recording/sample_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace orvel::recording {

// Prints the usual 8-4-4-4-12 upper-case hex grouping, with the first two bytes of data4 forming
// the fourth group.
std::string Guid::to_string() const {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", data1, data2, data3,
                     data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
}

std::string StreamFormat::debug() const {
  return fmt::format(
      "StreamFormat {{ format_tag: {}, channels: {}, samples_per_sec: {}, avg_bytes_per_sec: {}, block_align: {}, "
      "bits_per_sample: {}, extra_size: {}, valid_bits_per_sample: {}, channel_mask: {}, subformat: {} }}",
      format_tag, channels, samples_per_sec, avg_bytes_per_sec, block_align, bits_per_sample, extra_size,
      valid_bits_per_sample, channel_mask, subformat.to_string());
}

// Out-of-range values fall back to "Float32".
const char* sample_format_name(CaptureSampleFormat format) {
  switch (format) {
    case CaptureSampleFormat::Float32: return "Float32";
    case CaptureSampleFormat::Int16: return "Int16";
    case CaptureSampleFormat::Int24Packed: return "Int24Packed";
    case CaptureSampleFormat::Int24In32: return "Int24In32";
    case CaptureSampleFormat::Int32: return "Int32";
  }
  return "Float32";
}

// Float32, Int24In32, Int32 and any other value take 4 bytes.
std::size_t bytes_per_sample(CaptureSampleFormat format) {
  switch (format) {
    case CaptureSampleFormat::Int16: return 2;
    case CaptureSampleFormat::Int24Packed: return 3;
    default: return 4;
  }
}

std::expected<StreamFormat, std::string> normalize_mix_format(const StreamFormat& mix) {
  if (mix.channels == 0) return std::unexpected("the format has no channels");
  // A format that already carries the full extensible extension is passed through unchanged.
  if (mix.format_tag == kTagExtensible && mix.extra_size == kExtensibleSize) {
    return mix;
  }
  if (mix.format_tag != kTagPcm && mix.format_tag != kTagIeeeFloat) {
    return std::unexpected(fmt::format("unsupported format tag {:#06x} (extra size {})", mix.format_tag,
                                       mix.extra_size));
  }
  StreamFormat out;
  out.channels = mix.channels;
  out.samples_per_sec = mix.samples_per_sec;
  out.subformat = mix.format_tag == kTagIeeeFloat ? kSubtypeIeeeFloat : kSubtypePcm;
  // The container width comes from block_align, not bits_per_sample: 2 channels with block_align 8
  // give 32 bits, while a declared 24 is kept as valid_bits_per_sample, which choose_sample_format
  // then reads as Int24In32.
  out.bits_per_sample = static_cast<std::uint16_t>(mix.block_align * 8u / mix.channels);
  out.block_align = static_cast<std::uint16_t>(out.bits_per_sample * mix.channels / 8u);
  out.avg_bytes_per_sec = static_cast<std::uint32_t>(out.block_align) * mix.samples_per_sec;
  out.valid_bits_per_sample = mix.bits_per_sample;
  // Sets the lowest `channels` bits, so 2 channels give 0b11; 19 or more channels give 0.
  out.channel_mask = mix.channels >= 19 ? 0u : (1u << mix.channels) - 1u;
  return out;
}

// Float needs a 32-bit container, PCM needs one of four exact container and valid-bits pairs, and
// every other combination fails with both widths named.
std::expected<CaptureSampleFormat, std::string> choose_sample_format(const StreamFormat& format) {
  const auto bits = format.bits_per_sample;
  const auto valid = format.valid_bits_per_sample;
  if (format.subformat == kSubtypeIeeeFloat) {
    if (bits == 32) return CaptureSampleFormat::Float32;
  } else if (format.subformat == kSubtypePcm) {
    if (bits == 16 && valid == 16) return CaptureSampleFormat::Int16;
    if (bits == 24 && valid == 24) return CaptureSampleFormat::Int24Packed;
    if (bits == 32 && valid == 24) return CaptureSampleFormat::Int24In32;
    if (bits == 32 && valid == 32) return CaptureSampleFormat::Int32;
  } else {
    return std::unexpected(fmt::format("Unsupported PulseAudio subformat: {}", format.subformat.to_string()));
  }
  return std::unexpected(
      fmt::format("Unsupported PulseAudio capture format: sample_type={}, bits_per_sample={}, valid_bits_per_sample={}",
                  format.subformat == kSubtypeIeeeFloat ? "Float" : "Int", bits, valid));
}

// Sample formats not listed below are recorded as 32-bit float, so the returned record_spec may
// differ from the device's.
ServerCaptureFormat capture_format_for(const pa_sample_spec& device_spec) {
  ServerCaptureFormat out;
  out.record_spec = device_spec;
  std::uint16_t tag = kTagPcm;
  std::uint16_t bits = 0;
  std::uint16_t bytes = 0;
  switch (device_spec.format) {
    case PA_SAMPLE_FLOAT32LE: tag = kTagIeeeFloat; bits = 32; bytes = 4; break;
    case PA_SAMPLE_S16LE: bits = 16; bytes = 2; break;
    case PA_SAMPLE_S24LE: bits = 24; bytes = 3; break;
    case PA_SAMPLE_S24_32LE:
      // The server keeps these 24 bits at the bottom of the word; as s32 they arrive at the top,
      // with a zero low byte, which is the 24-in-32 layout.
      bits = 24; bytes = 4;
      out.record_spec.format = PA_SAMPLE_S32LE;
      break;
    case PA_SAMPLE_S32LE: bits = 32; bytes = 4; break;
    default:
      tag = kTagIeeeFloat; bits = 32; bytes = 4;
      out.record_spec.format = PA_SAMPLE_FLOAT32LE;
  }
  out.mix.format_tag = tag;
  // Example: S24_32LE stereo at 48000 Hz gives block_align 8 and 384000 bytes per second here.
  // normalize_mix_format then derives 32-bit containers holding 24 valid bits.
  out.mix.extra_size = 0;
  out.mix.channels = device_spec.channels;
  out.mix.samples_per_sec = device_spec.rate;
  out.mix.bits_per_sample = bits;
  out.mix.block_align = static_cast<std::uint16_t>(bytes * device_spec.channels);
  out.mix.avg_bytes_per_sec = out.mix.block_align * device_spec.rate;
  return out;
}

// About 20 ms of frames, rounded up and clamped to 256–1024: 44100 Hz gives 882, 48000 gives 960,
// 8000 rises to 256 and 96000 is cut to 1024.
std::uint32_t chunk_frames(std::uint32_t samples_per_sec) {
  const std::uint64_t frames = (static_cast<std::uint64_t>(samples_per_sec) + 49) / 50;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(frames, 256, 1024));
}

// Two times 10 ms of interleaved samples, with the per-channel count truncated; 48000 Hz stereo
// gives 2 × 2 × 480 = 1920.
std::size_t ring_capacity(std::uint32_t samples_per_sec, std::uint16_t channels) {
  const float per_channel = static_cast<float>(samples_per_sec) * 0.01f;
  return 2u * channels * static_cast<std::size_t>(per_channel);
}

namespace {

// Assembles three little-endian bytes into one sign-extended 24-bit value.
std::int32_t signed_24(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
  std::uint32_t raw = static_cast<std::uint32_t>(b0) | (static_cast<std::uint32_t>(b1) << 8) |
                      (static_cast<std::uint32_t>(b2) << 16);
  // Sign from the top byte: shift into the high bits of a 32-bit word and back.
  return static_cast<std::int32_t>(raw << 8) >> 8;
}

}  // namespace

// count truncates, so trailing bytes that do not make a whole sample are ignored.
std::vector<float> convert_samples(CaptureSampleFormat format, std::span<const std::uint8_t> bytes) {
  const std::size_t width = bytes_per_sample(format);
  const std::size_t count = bytes.size() / width;
  std::vector<float> out(count);
  const std::uint8_t* p = bytes.data();
  switch (format) {
    case CaptureSampleFormat::Float32:
      for (std::size_t i = 0; i < count; ++i, p += 4) {
        // Bytes are assembled explicitly as little-endian, so the result depends on neither host
        // byte order nor alignment.
        std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                             (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        out[i] = std::bit_cast<float>(bits);
      }
      break;
    case CaptureSampleFormat::Int16:
      for (std::size_t i = 0; i < count; ++i, p += 2) {
        auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
        // Scales by 1/32768, so -32768 maps to -1.0 and 32767 to just under 1.0.
        out[i] = static_cast<float>(value) * 3.0517578125e-05f;
      }
      break;
    case CaptureSampleFormat::Int24Packed:
      for (std::size_t i = 0; i < count; ++i, p += 3) {
        out[i] = static_cast<float>(signed_24(p[0], p[1], p[2])) * 1.1920928955078125e-07f;
      }
      break;
    case CaptureSampleFormat::Int24In32:
      for (std::size_t i = 0; i < count; ++i, p += 4) {
        // Skips the low byte p[0] and reads the top three, which hold the sample in the 24-in-32
        // layout.
        out[i] = static_cast<float>(signed_24(p[1], p[2], p[3])) * 1.1920928955078125e-07f;
      }
      break;
    case CaptureSampleFormat::Int32:
      for (std::size_t i = 0; i < count; ++i, p += 4) {
        std::uint32_t bits = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                             (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        // Scales by 2^-31; the int-to-float conversion rounds, so 2147483647 comes out as exactly
        // 1.0.
        out[i] = static_cast<float>(static_cast<std::int32_t>(bits)) * 4.656612873077393e-10f;
      }
      break;
  }
  return out;
}

}  // namespace orvel::recording
