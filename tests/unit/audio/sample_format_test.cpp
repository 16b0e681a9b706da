/*
 * Tests the capture-side sample pipeline. convert_samples turns little-endian bytes of each
 * CaptureSampleFormat into floats, and normalize_mix_format rewrites a plain stream format into
 * the extensible form. choose_sample_format then picks a layout from that normalized form or
 * refuses it, and capture_format_for maps a server sample spec to a record spec plus a mix format.
 * The mix tests always run normalize before choose. chunk_frames and ring_capacity are checked as
 * pure functions of rate and channels.
 */
#include "audio/recording/sample_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace orvel::recording {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Integer layouts are scaled so that the most negative code reads -1.0 and the largest falls just
// short of 1.0, as the wanted 32767/32768 and 8388607/8388608 show. Results are compared exactly,
// so each listed float must come out bit for bit.
TEST(SampleConversion, converts_each_layout_from_little_endian_bytes) {
  struct Case {
    CaptureSampleFormat format;
    Bytes bytes;
    std::vector<float> want;
  };
  // Float32 bytes are taken as they stand, so its wanted values are ordinary floats rather than
  // fractions of full scale, and 2.0 passes without clipping.
  const std::vector<Case> cases = {
      {CaptureSampleFormat::Float32, {0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x40}, {0.5f, 2.0f}},
      {CaptureSampleFormat::Int16, {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40}, {-1.0f, 32767.0f / 32768.0f, 0.5f}},
      {CaptureSampleFormat::Int24Packed, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0xC0}, {-1.0f, 8388607.0f / 8388608.0f, -0.5f}},
      {CaptureSampleFormat::Int24In32, {0x7F, 0x00, 0x00, 0x80, 0xFF, 0x00, 0x00, 0x40}, {-1.0f, 0.5f}},
      {CaptureSampleFormat::Int32, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40}, {-1.0f, 0.5f}},
      // A trailing partial sample is not converted.
      {CaptureSampleFormat::Int16, {0x00, 0x40, 0x00}, {0.5f}},
      {CaptureSampleFormat::Float32, {}, {}},
  };
  for (const auto& c : cases) {
    // Names the layout in any failure, since the cases have no names of their own.
    SCOPED_TRACE(sample_format_name(c.format));
    EXPECT_EQ(convert_samples(c.format, c.bytes), c.want);
  }
}

// NaN never compares equal, so the single output is checked with isnan rather than against a
// wanted value.
TEST(SampleConversion, float_samples_pass_unchanged_including_nan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Bytes bytes(4);
  // memcpy puts the NaN's bit pattern into the byte buffer without a numeric conversion.
  std::memcpy(bytes.data(), &nan, 4);
  auto out = convert_samples(CaptureSampleFormat::Float32, bytes);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::isnan(out[0]));
}

// Builds a non-extensible format at 48000 Hz with a byte rate of 48000 × block_align. Its
// extension size, valid bits and channel mask are zero and its subformat is empty, the shape a
// plain header carries.
StreamFormat plain(std::uint16_t tag, std::uint16_t channels, std::uint16_t bits, std::uint16_t block_align) {
  return {tag, channels, 48000, 48000u * block_align, block_align, bits, 0, 0, 0, {}};
}

// Builds a stereo extensible format whose block is two containers of bits/8 bytes. For example, 32
// bits gives an 8-byte block and 384000 bytes a second, with channel mask 3 and the given valid
// bits and subformat.
StreamFormat extensible(Guid subformat, std::uint16_t bits, std::uint16_t valid) {
  const std::uint16_t block = static_cast<std::uint16_t>(bits / 8 * 2);
  return {kTagExtensible, 2, 48000, 48000u * block, block, bits, kExtensibleSize, valid, 3, subformat};
}

// Refusals come from two places. normalize_mix_format errors lack the prefix, so the test adds
// "mix: " to them, while choose_sample_format's own errors are compared as they are.
TEST(MixFormatRules, normalises_plain_formats_and_chooses_the_layout) {
  struct Case {
    const char* name;
    StreamFormat mix;
    std::string want;  // the layout's name, or the refusal
  };
  const Guid other{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  // The 24-bit pair shows that block_align, not bits, separates the packed layout (6 bytes for two
  // channels) from the one in 32-bit containers (8 bytes). An extensible float is accepted
  // whatever its valid bits, while a 32-bit integer container with only 16 valid bits is refused.
  const std::vector<Case> cases = {
      {"plain float", plain(kTagIeeeFloat, 2, 32, 8), "Float32"},
      {"plain pcm 16", plain(kTagPcm, 1, 16, 2), "Int16"},
      {"plain pcm 24 packed", plain(kTagPcm, 2, 24, 6), "Int24Packed"},
      {"plain pcm 24 in a block of 8 for two channels", plain(kTagPcm, 2, 24, 8), "Int24In32"},
      {"plain pcm 32", plain(kTagPcm, 2, 32, 8), "Int32"},
      {"extensible float with 24 valid bits", extensible(kSubtypeIeeeFloat, 32, 24), "Float32"},
      {"extensible pcm 32 with 16 valid bits",
       extensible(kSubtypePcm, 32, 16),
       "Unsupported PulseAudio capture format: sample_type=Int, bits_per_sample=32, valid_bits_per_sample=16"},
      {"64-bit float",
       extensible(kSubtypeIeeeFloat, 64, 64),
       "Unsupported PulseAudio capture format: sample_type=Float, bits_per_sample=64, valid_bits_per_sample=64"},
      {"unknown subformat", extensible(other, 32, 32), "Unsupported PulseAudio subformat: 12345678-9ABC-DEF0-0102-030405060708"},
      {"unknown tag", plain(2, 2, 16, 4), "mix: unsupported format tag 0x0002 (extra size 0)"},
      {"no channels", plain(kTagPcm, 0, 16, 0), "mix: the format has no channels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto format = normalize_mix_format(c.mix);
    if (!format) {
      EXPECT_EQ("mix: " + format.error(), c.want);
      continue;
    }
    // Only a format that normalized successfully reaches choose_sample_format.
    auto layout = choose_sample_format(*format);
    EXPECT_EQ(layout ? sample_format_name(*layout) : layout.error(), c.want);
  }
}

// Normalizing plain 24-bit PCM in an 8-byte stereo block yields 32-bit containers with 24 valid
// bits, a byte rate of 48000 × 8 = 384000, and mask 0b11, one bit per channel.
TEST(MixFormatRules, plain_form_fills_the_extensible_fields) {
  auto format = normalize_mix_format(plain(kTagPcm, 2, 24, 8));
  ASSERT_TRUE(format);
  EXPECT_EQ(*format, (StreamFormat{kTagExtensible, 2, 48000, 384000, 8, 32, kExtensibleSize, 24, 0b11, kSubtypePcm}));
  // A derived mask sets the low channel-count bits up to 18 channels (0x3FFFF); at 19 channels the
  // mask is 0.
  EXPECT_EQ(normalize_mix_format(plain(kTagIeeeFloat, 19, 32, 76))->channel_mask, 0u);
  EXPECT_EQ(normalize_mix_format(plain(kTagIeeeFloat, 18, 32, 72))->channel_mask, 0x3FFFFu);
  auto ext = extensible(kSubtypePcm, 16, 16);
  EXPECT_EQ(normalize_mix_format(ext)->channel_mask, 3u);  // taken unchanged
}

// Sample types without a layout of their own, such as U8, big-endian S16 and ULAW, are recorded as
// FLOAT32LE. S24_32LE is recorded as S32LE yet keeps the Int24In32 layout, and rate and channels
// pass through unchanged.
TEST(MixFormatRules, server_sample_specs_map_to_layouts) {
  struct Case {
    pa_sample_format_t device;
    const char* layout;
    pa_sample_format_t record;
  };
  const std::vector<Case> cases = {
      {PA_SAMPLE_FLOAT32LE, "Float32", PA_SAMPLE_FLOAT32LE}, {PA_SAMPLE_S16LE, "Int16", PA_SAMPLE_S16LE},
      {PA_SAMPLE_S24LE, "Int24Packed", PA_SAMPLE_S24LE},     {PA_SAMPLE_S24_32LE, "Int24In32", PA_SAMPLE_S32LE},
      {PA_SAMPLE_S32LE, "Int32", PA_SAMPLE_S32LE},           {PA_SAMPLE_U8, "Float32", PA_SAMPLE_FLOAT32LE},
      {PA_SAMPLE_S16BE, "Float32", PA_SAMPLE_FLOAT32LE},     {PA_SAMPLE_ULAW, "Float32", PA_SAMPLE_FLOAT32LE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pa_sample_format_to_string(c.device));
    auto server = capture_format_for(pa_sample_spec{c.device, 44100, 2});
    EXPECT_EQ(server.record_spec.format, c.record);
    EXPECT_EQ(server.record_spec.rate, 44100u);
    EXPECT_EQ(server.record_spec.channels, 2u);
    auto format = normalize_mix_format(server.mix);
    ASSERT_TRUE(format);
    // The normalized block must equal the frame size of the spec actually recorded, so converted
    // samples line up with the bytes the server delivers.
    EXPECT_EQ(static_cast<std::size_t>(format->block_align), pa_frame_size(&server.record_spec));
    EXPECT_STREQ(sample_format_name(*choose_sample_format(*format)), c.layout);
  }
}

// chunk_frames is rate/50 held between 256 and 1024 frames: 48000 gives 960, 8000 gives 256 and
// 96000 gives 1024. ring_capacity is not held to that range: 8000 Hz mono gives 160, 96000 Hz
// stereo 3840, and 99 Hz or zero channels give 0.
TEST(DerivedSizes, chunk_frames_and_ring_capacity_per_rate) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t frames;
    std::size_t ring;
  };
  const std::vector<Case> cases = {
      {48000, 2, 960, 1920}, {44100, 2, 882, 1764}, {48000, 1, 960, 960}, {16000, 1, 320, 320},
      {8000, 1, 256, 160},   {96000, 2, 1024, 3840}, {99, 1, 256, 0},     {48000, 0, 960, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(chunk_frames(c.rate), c.frames);
    EXPECT_EQ(ring_capacity(c.rate, c.channels), c.ring);
  }
}

}  // namespace
}  // namespace orvel::recording
