/*
 * Exercises the Opus export path from WAV to Ogg: the header packet bytes, the framing arithmetic
 * that maps a sample count and pre-skip to packet granule positions, gain scaling, and whole-file
 * encoding. Encoded files are read back with libogg by read_ogg and decoded with libopus by
 * decode. The decoded audio is compared, by normalised correlation, against a reference built with
 * the same scaling and linear resampling the encoder uses. The remaining tests check error texts
 * for unusable sources and targets, the backup-based WAV swap, and removal of partial files, each
 * in its own temporary directory.
 */
#include "audio/recording/final_output.h"
#include "audio/recording/ogg_opus_writer.h"
#include "audio/recording/opus_encoder.h"

#include "support/temp_home.h"
#include "wav_fixtures.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

namespace orvel::recording {
namespace {

namespace fs = std::filesystem;
using test::read_wav;
using test::sine;
using test::write_wav;

// Header fields of one Ogg page; segments is read straight from header byte 26, the page's count
// of lacing values in the Ogg format.
struct Page {
  std::int64_t granule;
  bool bos, eos, continued;
  int segments;
  long sequence;
  std::uint32_t serial;
};

// Every page in file order, plus every complete packet reassembled across pages; packets 0 and 1
// are the OpusHead and OpusTags headers, so audio packets start at index 2.
struct OggFile {
  std::vector<Page> pages;
  std::vector<std::vector<std::uint8_t>> packets;
};

// Reads pages and packets back with libogg, which also checks every page's CRC.
OggFile read_ogg(const fs::path& path) {
  // The whole file goes into one sync buffer at once, so pageout sees every page without further
  // reads.
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), buffer);
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  OggFile file;
  ogg_stream_state stream;
  bool started = false;
  ogg_page page;
  while (ogg_sync_pageout(&sync, &page) == 1) {
    // Only one logical stream is tracked, keyed to the serial number of the first page found.
    if (!started) {
      ogg_stream_init(&stream, ogg_page_serialno(&page));
      started = true;
    }
    file.pages.push_back({ogg_page_granulepos(&page), ogg_page_bos(&page) != 0, ogg_page_eos(&page) != 0,
                          ogg_page_continued(&page) != 0, page.header[26], ogg_page_pageno(&page),
                          static_cast<std::uint32_t>(ogg_page_serialno(&page))});
    // Each page is fed to the stream before packets are drained, so a packet split across pages
    // comes out only once its last piece has arrived.
    ogg_stream_pagein(&stream, &page);
    ogg_packet packet;
    while (ogg_stream_packetout(&stream, &packet) == 1)
      file.packets.emplace_back(packet.packet, packet.packet + packet.bytes);
  }
  // The stream state exists only once a page was found, so a file with no pages clears just the
  // sync state.
  if (started) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  return file;
}

// The pre-skip sits little-endian in bytes 10 and 11 of the OpusHead packet; at() throws if no
// packet was read at all.
std::uint16_t pre_skip_of(const OggFile& file) {
  return static_cast<std::uint16_t>(file.packets.at(0)[10] | (file.packets.at(0)[11] << 8));
}

// Decodes the audio packets and trims them as RFC 7845 players do: drop the pre-skip, end at the
// last granule position.
std::vector<std::int16_t> decode(const OggFile& file) {
  int error = 0;
  // Ogg Opus granule positions count 48 kHz samples, so decoding mono at 48 kHz keeps PCM indices
  // and granules in the same units.
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  EXPECT_EQ(error, OPUS_OK);
  std::vector<std::int16_t> pcm;
  // 5760 samples is 120 ms at 48 kHz, the longest frame one Opus packet can carry.
  std::vector<std::int16_t> frame(5760);
  // Starts at 2 to pass over the two header packets.
  for (std::size_t i = 2; i < file.packets.size(); ++i) {
    const int n = opus_decode(decoder, file.packets[i].data(), static_cast<opus_int32>(file.packets[i].size()),
                              frame.data(), static_cast<int>(frame.size()), 0);
    EXPECT_GT(n, 0);
    // A failed decode returns a negative code; clamping it to zero appends nothing instead of
    // using a negative length.
    pcm.insert(pcm.end(), frame.begin(), frame.begin() + std::max(n, 0));
  }
  opus_decoder_destroy(decoder);
  // Trim example: with pre-skip 312 and a last granule of 1273, samples [312, 1273) remain, 961 in
  // all; both bounds are clamped to the decoded length.
  const std::size_t skip = pre_skip_of(file);
  const auto end = static_cast<std::size_t>(file.pages.back().granule);
  EXPECT_LE(end, pcm.size());
  return {pcm.begin() + static_cast<std::ptrdiff_t>(std::min(skip, pcm.size())),
          pcm.begin() + static_cast<std::ptrdiff_t>(std::min(end, pcm.size()))};
}

// Scale-independent, so two signals that differ only by a constant gain still score 1.
double correlation(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

// The pre-skip 312 appears as 0x38, 0x01 at offsets 10 and 11, the little-endian pair that
// pre_skip_of reads back.
TEST(OpusHeaders, hold_the_identification_and_comment_bytes) {
  const std::vector<std::uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0x38, 0x01,
                                          0x80, 0xBB, 0, 0, 0, 0, 0};
  EXPECT_EQ(opus_head_packet(312), head);
  // The comment packet: the 8-byte magic, a 32-bit little-endian vendor length of 22, the vendor
  // text, then a 32-bit user-comment count of zero.
  std::vector<std::uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 22, 0, 0, 0};
  for (char c : std::string("Orvel Desktop Recorder")) tags.push_back(static_cast<std::uint8_t>(c));
  tags.insert(tags.end(), {0, 0, 0, 0});
  EXPECT_EQ(opus_tags_packet(), tags);
  // 8 + 4 + 22 + 4 = 38 bytes.
  EXPECT_EQ(tags.size(), 38u);
}

TEST(OpusFraming, covers_the_pre_skip_so_every_input_sample_is_decodable) {
  struct Case {
    std::uint64_t n;
    std::uint16_t pre_skip;
    std::vector<std::int64_t> granules;
  };
  // Reading the cases: n samples plus the pre-skip are cut into 960-sample frames, with at least
  // one frame; each packet's granule is the end of its frame, and the last one is clamped to
  // pre-skip + n. For n 2000 and pre-skip 312, 2312 samples need three frames with granules 960,
  // 1920, 2312.
  const Case cases[] = {
      {0, 312, {312}},             // empty: one silent frame that ends at the pre-skip
      {0, 0, {0}},
      {648, 312, {960}},           // exactly one frame
      {649, 312, {960, 961}},
      {961, 312, {960, 1273}},     // last granule = pre-skip + n
      {1920, 0, {960, 1920}},
      {2000, 312, {960, 1920, 2312}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << ", pre-skip " << c.pre_skip);
    ASSERT_EQ(opus_frame_count(c.n, c.pre_skip), c.granules.size());
    for (std::size_t k = 0; k < c.granules.size(); ++k)
      EXPECT_EQ(opus_packet_granule(k, c.n, c.pre_skip), c.granules[k]) << "packet " << k;
  }
}

// Lengths scale by 48000 / rate: 3 samples at 16 kHz become 9, 1 sample at 8 kHz becomes 6; 48 kHz
// input keeps its length and zero stays zero.
TEST(OpusFraming, resamples_lengths_to_48_khz) {
  EXPECT_EQ(resampled_length(44100, 44100), 48000u);
  EXPECT_EQ(resampled_length(3, 16000), 9u);
  EXPECT_EQ(resampled_length(1, 8000), 6u);
  EXPECT_EQ(resampled_length(0, 44100), 0u);
  EXPECT_EQ(resampled_length(12345, 48000), 12345u);
}

TEST(ScaleSample, rounds_half_away_from_zero_and_clips) {
  struct Case {
    std::int16_t sample;
    float gain;
    std::int16_t expected;
  };
  // 3 × 0.5 = 1.5 rounds to 2 and −1.5 to −2; products beyond the 16-bit range clip to 32767 or
  // −32768; a NaN gain yields 0.
  const Case cases[] = {{3, 0.5f, 2}, {-3, 0.5f, -2}, {30000, 2, 32767}, {-30000, 2, -32768},
                        {100, 1, 100}, {7, std::numeric_limits<float>::quiet_NaN(), 0}, {-32768, 1, -32768}};
  for (const auto& c : cases) {
    EXPECT_EQ(scale_sample(c.sample, c.gain), c.expected) << c.sample << " × " << c.gain;
    // A run goes four at a time and the rest one by one: the same values either way.
    const std::vector<std::int16_t> run(5, c.sample);
    std::vector<std::int16_t> scaled(run.size());
    scale_samples(run, c.gain, scaled.data());
    EXPECT_EQ(scaled, std::vector<std::int16_t>(run.size(), c.expected)) << c.sample << " × " << c.gain;
  }
}

TEST(OpusFile, an_empty_source_gives_headers_and_one_silent_packet_ending_the_stream) {
  const auto dir = orvel::test::make_temp_dir();
  write_wav(dir / "empty.wav", {1, 48000}, {});
  ASSERT_TRUE(encode_opus_file(dir / "empty.wav", dir / "out" / "empty.opus", 1.0f));

  const auto file = read_ogg(dir / "out" / "empty.opus");
  // Three pages: OpusHead alone, OpusTags alone, and one page holding the single silent audio
  // packet with the end-of-stream flag.
  ASSERT_EQ(file.pages.size(), 3u);
  ASSERT_EQ(file.packets.size(), 3u);
  const std::uint16_t pre_skip = pre_skip_of(file);
  EXPECT_GT(pre_skip, 0);
  EXPECT_EQ(file.packets[0], opus_head_packet(pre_skip));
  EXPECT_EQ(file.packets[1], opus_tags_packet());
  EXPECT_TRUE(file.pages[0].bos);
  EXPECT_EQ(file.pages[0].granule, 0);
  EXPECT_EQ(file.pages[1].granule, 0);
  EXPECT_FALSE(file.pages[1].bos || file.pages[1].eos);
  EXPECT_TRUE(file.pages[2].eos);
  // The last granule equals the pre-skip when there are no samples, so decode trims to [pre_skip,
  // pre_skip) and returns nothing.
  EXPECT_EQ(file.pages[2].granule, pre_skip);
  EXPECT_EQ(decode(file).size(), 0u);
}

TEST(OpusFile, long_sources_fill_pages_of_255_segments_and_decode_to_their_exact_length) {
  const auto dir = orvel::test::make_temp_dir();
  struct Case {
    std::uint32_t rate;
    std::vector<std::int16_t> samples;
    float gain;
  };
  // 7.3 s at 48 kHz is 365 packets: more than one full page of lacing values.
  const std::vector<Case> cases = {
      {48000, sine(48000, 440, 0.5, 7.3), 1.0f},
      {44100, sine(44100, 440, 0.25, 7.3), 2.0f},
      {16000, sine(16000, 300, 0.5, 6.0), 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const auto source = dir / ("src" + std::to_string(c.rate) + ".wav");
    const auto target = dir / ("out" + std::to_string(c.rate) + ".opus");
    write_wav(source, {1, c.rate}, c.samples);
    ASSERT_TRUE(encode_opus_file(source, target, c.gain));

    const auto file = read_ogg(target);
    // n is the source length after resampling to 48 kHz, which is the count decode must return.
    const std::uint64_t n = resampled_length(c.samples.size(), c.rate);
    const std::uint16_t pre_skip = pre_skip_of(file);
    ASSERT_EQ(file.packets.size(), 2 + opus_frame_count(n, pre_skip));
    // Pages: the two headers alone, then 255 lacing values per page until the last.
    ASSERT_GE(file.pages.size(), 4u);
    // One lacing value on each header page: each header occupies a page of its own.
    EXPECT_EQ(file.pages[0].segments, 1);
    EXPECT_EQ(file.pages[1].segments, 1);
    for (std::size_t i = 0; i < file.pages.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "page " << i);
      EXPECT_EQ(file.pages[i].sequence, static_cast<long>(i));
      EXPECT_EQ(file.pages[i].serial, file.pages[0].serial);
      // Only the last page carries the end-of-stream flag.
      EXPECT_EQ(file.pages[i].eos, i + 1 == file.pages.size());
      if (i >= 2 && i + 1 < file.pages.size()) {
        EXPECT_EQ(file.pages[i].segments, 255);
      }
    }
    EXPECT_EQ(file.pages.back().granule, static_cast<std::int64_t>(pre_skip + n));

    const auto decoded = decode(file);
    ASSERT_EQ(decoded.size(), n);
    // The reference: the source scaled and resampled exactly as the encoder's input.
    std::vector<std::int16_t> reference(n);
    for (std::size_t i = 0; i < n; ++i) {
      // p is the source position of output sample i: at 16 kHz, i = 7 gives p = 7 × 16000 / 48000
      // ≈ 2.333, so j = 2 and the value lies a third of the way from sample 2 to sample 3.
      const double p = double(i) * c.rate / 48000.0;
      // j and jb are clamped to the last source sample, so the final outputs repeat it instead of
      // reading past the end.
      const auto j = std::min<std::size_t>(static_cast<std::size_t>(p), c.samples.size() - 1);
      const auto jb = std::min(j + 1, c.samples.size() - 1);
      // Gain is applied to the source samples before interpolation.
      const double a = scale_sample(c.samples[j], c.gain), b = scale_sample(c.samples[jb], c.gain);
      reference[i] = round_to_sample((b - a) * (p - double(j)) + a);
    }
    // 0.95 leaves room for lossy coding: the waveform shape must match, not each value.
    EXPECT_GT(correlation(decoded, reference), 0.95);
    // The tail is there too: the last 10 ms, which the encoder's delay would otherwise cut.
    const std::vector<std::int16_t> tail_out(decoded.end() - 480, decoded.end());
    const std::vector<std::int16_t> tail_ref(reference.end() - 480, reference.end());
    // The tail threshold is lower than the one for the whole signal.
    EXPECT_GT(correlation(tail_out, tail_ref), 0.9);
  }
}

TEST(OpusFile, serial_numbers_differ_between_files) {
  const auto dir = orvel::test::make_temp_dir();
  write_wav(dir / "a.wav", {1, 48000}, sine(48000, 440, 0.5, 0.1));
  ASSERT_TRUE(encode_opus_file(dir / "a.wav", dir / "1.opus", 1.0f));
  ASSERT_TRUE(encode_opus_file(dir / "a.wav", dir / "2.opus", 1.0f));
  // Two encodes of the same source must still receive different stream serial numbers.
  EXPECT_NE(read_ogg(dir / "1.opus").pages[0].serial, read_ogg(dir / "2.opus").pages[0].serial);
}

TEST(OpusFile, reports_sources_and_targets_it_cannot_use) {
  const auto dir = orvel::test::make_temp_dir();
  // Each source holds two samples; only the declared format differs: stereo, a rate of zero, or
  // usable.
  write_wav(dir / "stereo.wav", {2, 48000}, {1, 2});
  write_wav(dir / "zero.wav", {1, 0}, {1, 2});
  write_wav(dir / "ok.wav", {1, 48000}, {1, 2});
  // A directory sitting at the output path makes file creation fail.
  fs::create_directories(dir / "taken.opus");
  struct Case {
    fs::path source, target;
    std::string error;
  };
  // In the last case the output's folder would sit under stereo.wav, a regular file, so creating
  // the folder fails before any output is opened.
  const Case cases[] = {
      {dir / "missing.wav", dir / "x.opus",
       "Failed to open mono WAV '" + (dir / "missing.wav").string() + "': No such file or directory"},
      {dir / "stereo.wav", dir / "x.opus",
       "Expected mono WAV '" + (dir / "stereo.wav").string() + "' during encoding, found 2 channels"},
      // The reader refuses the rate before the encoder would.
      {dir / "zero.wav", dir / "x.opus",
       "Failed to open mono WAV '" + (dir / "zero.wav").string() + "': WAV file declares a sample rate of 0"},
      {dir / "ok.wav", dir / "taken.opus", "Failed to create Opus output file: Is a directory"},
      {dir / "ok.wav", dir / "stereo.wav" / "x.opus", "Failed to create Opus output directory: Not a directory"},
  };
  for (const auto& c : cases) {
    const auto result = encode_opus_file(c.source, c.target, 1.0f);
    // A failed run converts to false; the expected text is printed if it succeeds instead.
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  // The function name prefixes the text; an unrecognised code such as -42 still yields a message.
  EXPECT_EQ(opus_error_text("opus_encode", OPUS_BAD_ARG), "opus_encode: invalid argument");
  EXPECT_EQ(opus_error_text("opus_encode", -42), "opus_encode: unknown error");
}

TEST(WavSwap, puts_the_normalized_wav_in_place_and_keeps_the_original_when_it_cannot) {
  const auto dir = orvel::test::make_temp_dir();
  const auto recording = dir / "call.wav";
  const auto temp = dir / "call.processing.tmp.wav";
  const auto backup = dir / "call.wav.processing.backup";

  // A missing temporary: the recording comes back from its backup, untouched.
  write_wav(recording, {1, 48000}, {1, 2, 3});
  // The temporary does not exist, so the swap fails after the recording was moved to its backup
  // and has to move it back.
  auto failed = replace_wav_with_normalized(temp, recording);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to replace WAV file with normalized audio '" + temp.string() + "' -> '" +
                                recording.string() + "': No such file or directory. The original WAV recording was restored.");
  EXPECT_EQ(read_wav(recording), (std::vector<std::int16_t>{1, 2, 3}));
  // Restoring moves the backup back, so no backup file remains.
  EXPECT_FALSE(fs::exists(backup));

  // A stale backup from an earlier run goes first; the swap leaves no backup behind.
  write_wav(backup, {1, 48000}, {9});
  write_wav(temp, {1, 48000}, {4, 5, 6});
  auto swapped = replace_wav_with_normalized(temp, recording);
  ASSERT_TRUE(swapped) << swapped.error();
  // A successful swap carries nullopt as its value.
  EXPECT_EQ(*swapped, std::nullopt);
  EXPECT_EQ(read_wav(recording), (std::vector<std::int16_t>{4, 5, 6}));
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_FALSE(fs::exists(temp));

  // A recording that is not there cannot be moved aside.
  auto no_recording = replace_wav_with_normalized(temp, dir / "gone.wav");
  ASSERT_FALSE(no_recording);
  // Only the prefix is checked, since the rest holds paths and the system's error text.
  EXPECT_TRUE(no_recording.error().starts_with("Failed to move original WAV file out of the way before normalization '"));
}

TEST(PartialFiles, are_removed_when_present_and_report_what_stays) {
  const auto dir = orvel::test::make_temp_dir();
  // Removing a file that is not there counts as success.
  EXPECT_TRUE(remove_partial_wav(dir / "none.wav"));
  EXPECT_TRUE(remove_file_if_exists(dir / "none.wav", "Failed"));
  write_wav(dir / "p.wav", {1, 48000}, {1});
  EXPECT_TRUE(remove_partial_wav(dir / "p.wav"));
  EXPECT_FALSE(fs::exists(dir / "p.wav"));

  // A non-empty directory under the name makes removal fail with the system's error text.
  fs::create_directories(dir / "busy.wav" / "inside");
  const auto busy = remove_partial_wav(dir / "busy.wav");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Failed to remove partial WAV file '" + (dir / "busy.wav").string() + "': Directory not empty");
  // The second argument is the message prefix, placed before the quoted path.
  const auto busy2 = remove_file_if_exists(dir / "busy.wav", "Could not");
  ASSERT_FALSE(busy2);
  EXPECT_EQ(busy2.error(), "Could not '" + (dir / "busy.wav").string() + "': Directory not empty");
}

}  // namespace
}  // namespace orvel::recording
