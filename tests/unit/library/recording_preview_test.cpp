// Previews: the WAV answered, its exact sizes, the 30-second cut, and the sources refused, among
// them those without a single sample.
#include "library/recording_preview.h"

#include "audio/recording/opus_encoder.h"
#include "library/audio_presence.h"
#include "audio/recording/wav_writer.h"
#include "library_fixture.h"
#include "support/named_pipe.h"

#include <gmock/gmock.h>
#include <ogg/ogg.h>
#include <openssl/evp.h>
#include <opus.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <vector>

namespace orvel::library {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Reads four bytes at `at` as a little-endian value, folding from the highest byte down so the
// byte at `at` lands lowest. It does no bounds check, so callers first make sure the string
// reaches at + 4.
std::uint32_t u32_at(const std::string& wav, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(wav[at + static_cast<std::size_t>(i)]);
  return v;
}
// Same reading for two bytes: the byte at `at` is the low half.
std::uint16_t u16_at(const std::string& wav, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(wav[at]) | (static_cast<std::uint8_t>(wav[at + 1]) << 8));
}

// The header the answer must carry, field by field.
void expect_header(const std::string& wav, std::uint32_t rate, std::uint16_t channels, std::uint64_t samples) {
  // Later reads reach at most byte 43, so this assertion ends the helper before any read past the
  // end.
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // `samples` counts every 16-bit sample across all channels, not frames, so the data holds
  // samples × 2 bytes and the RIFF size adds 36. For example, 882000 samples give 1764000 data
  // bytes and a RIFF size of 1764036.
  EXPECT_EQ(u32_at(wav, 4), 36 + samples * 2);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(u16_at(wav, 20), 1u);
  EXPECT_EQ(u16_at(wav, 22), channels);
  EXPECT_EQ(u32_at(wav, 24), rate);
  // Byte rate and block alignment must describe 16-bit output, whatever the source's sample width
  // was.
  EXPECT_EQ(u32_at(wav, 28), rate * channels * 2);
  EXPECT_EQ(u16_at(wav, 32), channels * 2);
  EXPECT_EQ(u16_at(wav, 34), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32_at(wav, 40), samples * 2);
  // The answer holds exactly the 44-byte header and the data chunk, with nothing after it.
  EXPECT_EQ(wav.size(), 44 + samples * 2);
}

// Appends the value as two little-endian bytes.
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
// Appends the value as four little-endian bytes, lowest first.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// A WAV file with any header; the data is `data`, its size field `data_size` unless given.
void write_wav(const fs::path& path, std::uint32_t rate, std::uint16_t channels, std::uint16_t bits, std::uint16_t tag,
               const std::string& data) {
  std::string out = "RIFF";
  // The RIFF size follows the data given, so the header is always 44 bytes and agrees with the
  // data unless a test patches it afterwards.
  put_u32(out, static_cast<std::uint32_t>(36 + data.size()));
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, tag);
  put_u16(out, channels);
  put_u32(out, rate);
  // Computed in unsigned 32-bit arithmetic, so for 65536 Hz × 65535 channels the stored byte rate
  // is a wrapped value, not the true product.
  put_u32(out, rate * channels * bits / 8);
  // Truncated to 16 bits: 40000 channels × 2 bytes is 80000, stored as 80000 − 65536 = 14464.
  put_u16(out, static_cast<std::uint16_t>(channels * bits / 8));
  put_u16(out, bits);
  out += "data";
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  out += data;
  // Binary mode writes the header bytes unchanged; the temporary stream closes the file at the end
  // of the statement.
  std::ofstream(path, std::ios::binary) << out;
}

// Little-endian 16-bit samples counting up, so any dropped or moved sample shows.
std::string ramp16(std::size_t samples) {
  // Each sample is i × 7 kept in 16 bits. Because 7 is odd, values repeat only every 65536
  // samples, so any shorter shift changes the bytes. For example, sample 3 is 21, written 0x15
  // 0x00.
  std::string data;
  data.reserve(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) put_u16(data, static_cast<std::uint16_t>(i * 7));
  return data;
}

// Describes one Ogg Opus file for write_ogg_opus; tests set only the fields they change, through
// designated initializers.
struct OggOpusFile {
  int channels = 1;
  std::uint16_t pre_skip = 312;
  // Each packet carries 960 samples per channel, so the default 50 packets end at granule 48000.
  std::size_t packets = 50;  // 20 ms each
  bool end_of_stream = true;
  bool second_stream = false;  // a stream of another serial, begun after our headers, its pages between ours
  // When false, write_ogg_opus also writes no audio packets, so the file holds the head page
  // alone.
  bool tags = true;
  // Zero means the header states `channels`. Any other value goes into the header while the audio
  // is still encoded with `channels`.
  int head_channels = 0;  // the header's channel byte, when it should lie
};

// Builds the head packet: magic text, version 1, the channel count cut to one byte and the
// pre-skip little-endian, then fixed trailing bytes no test varies.
std::vector<std::uint8_t> head_packet(int channels, std::uint16_t pre_skip) {
  std::vector<std::uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, static_cast<std::uint8_t>(channels),
                                    static_cast<std::uint8_t>(pre_skip & 0xFF), static_cast<std::uint8_t>(pre_skip >> 8),
                                    0x80, 0xBB, 0, 0, 0, 0, 0};
  return head;
}

// Owns one libogg stream state under a serial number and turns each packet into complete pages
// appended to a shared output string.
class OggStream {
 public:
  explicit OggStream(int serial) { ogg_stream_init(&state_, serial); }
  ~OggStream() { ogg_stream_clear(&state_); }
  // Each call flushes every pending page at once, so a packet never shares a page with a later
  // one, and pages of two streams interleave in `out` in call order.
  void packet(std::vector<std::uint8_t> data, std::int64_t granule, bool bos, bool eos, std::string& out) {
    ogg_packet p{};
    // `data` is held by value, so this pointer stays valid through ogg_stream_packetin.
    p.packet = data.data();
    p.bytes = static_cast<long>(data.size());
    p.b_o_s = bos;
    p.e_o_s = eos;
    p.granulepos = granule;
    // Packet numbers count from 0 in each stream separately.
    p.packetno = number_++;
    ogg_stream_packetin(&state_, &p);
    ogg_page page;
    // Flushing repeats until no page is left, since one packet may need more than one page.
    while (ogg_stream_flush(&state_, &page) != 0) {
      out.append(reinterpret_cast<const char*>(page.header), static_cast<std::size_t>(page.header_len));
      out.append(reinterpret_cast<const char*>(page.body), static_cast<std::size_t>(page.body_len));
    }
  }

 private:
  ogg_stream_state state_{};
  std::int64_t number_ = 0;
};

// Writes our head (beginning of stream) and tags, then the other stream's head, then audio packets
// alternating between the two. Packet k gets granule (k + 1) × 960.
void write_ogg_opus(const fs::path& path, const OggOpusFile& spec) {
  std::string out;
  OggStream ours(1), theirs(2);
  ours.packet(head_packet(spec.head_channels ? spec.head_channels : spec.channels, spec.pre_skip), 0, true, false, out);
  if (spec.tags) ours.packet({'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0, 0, 0, 0, 0}, 0, false, false, out);
  if (spec.second_stream) theirs.packet(head_packet(2, 0), 0, true, false, out);
  int error = 0;
  // Both encoders run at 48 kHz; the stereo one is used only when second_stream is set.
  OpusEncoder* encoder = opus_encoder_create(48000, spec.channels, OPUS_APPLICATION_AUDIO, &error);
  OpusEncoder* other = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
  // Sized for one stereo frame of 960; a mono encoder reads only the first 960 values.
  std::vector<std::int16_t> pcm(960 * 2);
  std::vector<std::uint8_t> packet(4000);
  for (std::size_t k = 0; spec.tags && k < spec.packets; ++k) {
    // Using i / 2 as the time index gives both channels of a stereo frame the same value.
    for (std::size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<std::int16_t>(8000 * std::sin(0.05 * static_cast<double>(k * 960 + i / 2)));
    const int n = opus_encode(encoder, pcm.data(), 960, packet.data(), static_cast<opus_int32>(packet.size()));
    // Only our last packet may carry end of stream, and only when the spec asks for it.
    const bool last = k + 1 == spec.packets;
    ours.packet({packet.begin(), packet.begin() + n}, static_cast<std::int64_t>((k + 1) * 960), false,
                last && spec.end_of_stream, out);
    // The other stream gets one packet after each of ours and never ends, so its pages sit between
    // ours to the end of the file.
    if (spec.second_stream) {
      const int m = opus_encode(other, pcm.data(), 960, packet.data(), static_cast<opus_int32>(packet.size()));
      theirs.packet({packet.begin(), packet.begin() + m}, static_cast<std::int64_t>((k + 1) * 960), false, false, out);
    }
  }
  opus_encoder_destroy(encoder);
  opus_encoder_destroy(other);
  std::ofstream(path, std::ios::binary) << out;
}

// Tests take their paths from the fixture's file(); the last test also uses its app,
// write_side_file and set_processing.
class Preview : public ::testing::Test, public test::Library {};

TEST_F(Preview, wav_sources_keep_rate_channels_and_samples_up_to_thirty_seconds) {
  // 10 s of 16-bit stereo at 44.1 kHz: every sample, unchanged.
  const auto ten = ramp16(882'000);
  // 882000 samples is 44100 frames × 2 channels × 10 s.
  write_wav(file("ten.wav"), 44100, 2, 16, 1, ten);
  auto wav = decode_preview_clip(file("ten.wav"));
  ASSERT_TRUE(wav.has_value()) << wav.error();
  expect_header(*wav, 44100, 2, 882'000);
  // 882000 samples × 2 bytes.
  EXPECT_EQ(u32_at(*wav, 40), 1'764'000u);
  EXPECT_EQ(wav->substr(44), ten);

  // Two minutes of mono at 8 kHz are cut after 30 s of frames.
  const auto two_minutes = ramp16(8000 * 120);
  // 120 s of 8000 Hz mono is 960000 samples. The first 30 s keep 240000 samples, the first 480000
  // bytes of the source data.
  write_wav(file("long.wav"), 8000, 1, 16, 1, two_minutes);
  wav = decode_preview_clip(file("long.wav"));
  ASSERT_TRUE(wav.has_value()) << wav.error();
  expect_header(*wav, 8000, 1, 240'000);
  EXPECT_EQ(wav->substr(44), two_minutes.substr(0, 480'000));

  // 8-bit samples become the byte less 128, unscaled.
  write_wav(file("eight.wav"), 8000, 1, 8, 1, std::string("\x00\x80\xFF\x01", 4));
  wav = decode_preview_clip(file("eight.wav"));
  ASSERT_TRUE(wav.has_value()) << wav.error();
  expect_header(*wav, 8000, 1, 4);
  // Traced: 0x00 − 128 is −128, written 0x80 0xFF; 0x80 gives 0, 0xFF gives 127 and 0x01 gives
  // −127.
  EXPECT_EQ(wav->substr(44), std::string("\x80\xFF\x00\x00\x7F\x00\x81\xFF", 8));  // -128, 0, 127, -127
}

TEST_F(Preview, wav_sources_that_cannot_be_previewed_are_refused_cleanly) {
  // 24-bit PCM and format tag 3 (IEEE float) are formats the preview does not convert.
  write_wav(file("24.wav"), 48000, 2, 24, 1, std::string(600, '\1'));
  write_wav(file("float.wav"), 48000, 1, 32, 3, std::string(400, '\0'));
  // rate × channels × 2 overflows 32 bits; reserving by the header would ask for terabytes.
  write_wav(file("huge.wav"), 65536, 65535, 16, 1, std::string(100, '\0'));
  // Written without data so its 44-byte header can be read back and patched below.
  write_wav(file("cut.wav"), 8000, 1, 16, 1, "");
  {
    std::string cut = ramp16(100);
    std::ifstream in(file("cut.wav"), std::ios::binary);
    std::string header((std::istreambuf_iterator<char>(in)), {});
    // Offset 40 is the data size field.
    header.replace(40, 4, std::string("\x00\x10\x00\x00", 4));  // claims 4096 bytes, holds 200
    // Rewrites the file as the patched header followed by 100 samples.
    std::ofstream(file("cut.wav"), std::ios::binary) << header << cut;
  }
  // These files open but fail when their samples are read; only the prefix before the cause is
  // fixed here.
  for (auto name : {"24.wav", "float.wav", "huge.wav", "cut.wav"})
    EXPECT_THAT(decode_preview_clip(file(name)).error(),
                StartsWith("Failed to read WAV preview samples '" + file(name).string() + "': "))
        << name;
  // Plain text already fails at opening, so it gets the open-failure prefix instead.
  std::ofstream(file("text.wav")) << "not a wav file at all";
  EXPECT_THAT(decode_preview_clip(file("text.wav")).error(),
              StartsWith("Failed to open WAV preview source '" + file("text.wav").string() + "': "));
  // The name is a single dot-led part, read as having no extension; the message names no path.
  EXPECT_EQ(decode_preview_clip(file(".wav")).error(), "Preview file has no extension");
  // A link swapped in after the access check is not followed to its target.
  write_wav(file("real.wav"), 8000, 1, 16, 1, ramp16(10));
  fs::create_symlink(file("real.wav"), file("link.wav"));
  // The cause is the system's text for a symbolic link met where none is followed, so real.wav is
  // never reached.
  EXPECT_EQ(decode_preview_clip(file("link.wav")).error(),
            "Failed to open WAV preview source '" + file("link.wav").string() + "': Too many levels of symbolic links");
}

TEST_F(Preview, a_wav_header_can_neither_wrap_the_preview_nor_make_it_huge) {
  // 40000 channels: a frame is 80000 bytes, which no 16-bit block-size field holds.
  write_wav(file("wide.wav"), 8000, 40000, 16, 1, ramp16(40000));
  // 30 s of 48 kHz × 64 channels is 184320000 bytes of samples; the data chunk claims 4 GiB.
  write_wav(file("tall.wav"), 48000, 64, 16, 1, ramp16(100));
  {
    // The file holds only 200 bytes of samples, so the refusal below must come from what the
    // header implies.
    std::fstream tall(file("tall.wav"), std::ios::binary | std::ios::in | std::ios::out);
    tall.seekp(40);
    tall.write("\xF0\xFF\xFF\xFF", 4);
  }
  // The tall cause compares 48000 × 64 channels × 2 bytes × 30 s = 184320000 with 64 MiB, which is
  // 67108864 bytes.
  const std::pair<const char*, std::string> cases[] = {
      {"wide.wav", "the preview would not fit the WAV header's size fields"},
      {"tall.wav", "its first 30 seconds hold 184320000 bytes of samples, more than the 64 MiB a preview may hold"},
  };
  for (const auto& [name, cause] : cases) {
    const auto preview = decode_preview_clip(file(name));
    ASSERT_FALSE(preview) << name << " gave a preview of " << preview->size() << " bytes";
    EXPECT_EQ(preview.error(), "Failed to read WAV preview samples '" + file(name).string() + "': " + cause);
  }
  // 40000 channels are refused even with no samples, so this check does not depend on the sample
  // count.
  EXPECT_FALSE(build_preview_wav({}, 8000, 40000));
}

TEST_F(Preview, a_named_pipe_in_a_recordings_place_is_refused_at_once) {
  for (const char* name : {"pipe.wav", "pipe.opus"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(test::make_named_pipe(file(name)));
    // Runs on another thread so an open that blocked on the pipe would not hang the test. The next
    // line checks that an answer came with no writer present.
    auto preview = std::async(std::launch::async, [&] { return decode_preview_clip(file(name)); });
    ASSERT_TRUE(test::answered_without_a_writer(preview, file(name)));
    // The message names the format by the file's extension.
    const std::string kind = std::string_view(name).ends_with(".wav") ? "WAV" : "Opus";
    const auto answer = preview.get();
    ASSERT_FALSE(answer) << name << " gave a preview of " << answer->size() << " bytes";
    EXPECT_EQ(answer.error(), "Failed to open " + kind + " preview source '" + file(name).string() + "': not a regular file");
  }
}

TEST_F(Preview, opus_sources_drop_the_pre_skip_in_every_channel) {
  // Mono expects 50 × 960 − 312 = 47688 samples. Stereo expects twice as many, because the
  // pre-skip is dropped from each channel.
  write_ogg_opus(file("mono.opus"), {.channels = 1});
  write_ogg_opus(file("stereo.opus"), {.channels = 2});
  write_ogg_opus(file("open.opus"), {.channels = 1, .end_of_stream = false});
  // The mono spec plus an interleaved stereo stream under serial 2; its answer must equal mono's
  // exactly.
  write_ogg_opus(file("mixed.opus"), {.channels = 1, .second_stream = true});
  auto mono = decode_preview_clip(file("mono.opus"));
  ASSERT_TRUE(mono.has_value()) << mono.error();
  expect_header(*mono, 48000, 1, 50 * 960 - 312);
  auto stereo = decode_preview_clip(file("stereo.opus"));
  ASSERT_TRUE(stereo.has_value()) << stereo.error();
  expect_header(*stereo, 48000, 2, (50 * 960 - 312) * 2);
  // A stream without its last page ends with the file; another stream's packets are ignored.
  EXPECT_EQ(decode_preview_clip(file("open.opus")), mono);
  EXPECT_EQ(decode_preview_clip(file("mixed.opus")), mono);
}

TEST_F(Preview, opus_sources_are_cut_at_thirty_seconds_and_refused_by_their_headers) {
  // 2000 packets of 960 are 40 s at 48 kHz. The cut keeps 30 s, 1440000 frames, which in stereo
  // are 2880000 samples.
  write_ogg_opus(file("forty.opus"), {.channels = 2, .packets = 2000});
  auto forty = decode_preview_clip(file("forty.opus"));
  ASSERT_TRUE(forty.has_value()) << forty.error();
  expect_header(*forty, 48000, 2, 2 * 1'440'000);

  // The header claims 6 channels while the audio is stereo; the refusal rests on the header's
  // count.
  write_ogg_opus(file("six.opus"), {.channels = 2, .head_channels = 6});
  // With tags off, the file holds only the head page and no audio.
  write_ogg_opus(file("head.opus"), {.tags = false});
  // A zero-byte file gets the no-audio text, not an Opus error.
  std::ofstream(file("empty.opus")) << "";
  // Not empty, but holding no Ogg pages: reported as an empty source, with its path.
  std::ofstream(file("text.opus")) << "plain text, no Ogg pages";
  write_wav(file("wav.opus"), 48000, 1, 16, 1, ramp16(10));
  const auto path = [&](const char* name) { return file(name).string(); };
  EXPECT_EQ(decode_preview_clip(file("six.opus")).error(), "Preview source uses unsupported Opus channel count: 6");
  EXPECT_EQ(decode_preview_clip(file("head.opus")).error(), "Opus preview source '" + path("head.opus") + "' is missing tags");
  EXPECT_EQ(decode_preview_clip(file("empty.opus")).error(), kNoAudioText);
  EXPECT_EQ(decode_preview_clip(file("text.opus")).error(), "Opus preview source '" + path("text.opus") + "' is empty");
  // gone.opus is never created, so this is the open failure for a missing file.
  EXPECT_THAT(decode_preview_clip(file("gone.opus")).error(),
              StartsWith("Failed to open Opus preview source '" + path("gone.opus") + "': "));
  fs::create_symlink(file("forty.opus"), file("link.opus"));
  EXPECT_EQ(decode_preview_clip(file("link.opus")).error(),
            "Failed to open Opus preview source '" + path("link.opus") + "': Too many levels of symbolic links (os error 40)");
}

TEST_F(Preview, only_a_file_without_a_single_sample_counts_as_holding_no_audio) {
  const auto bytes_of = [&](const char* name) {
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  write_wav(file("header.wav"), 48000, 2, 16, 1, "");
  write_wav(file("frame.wav"), 48000, 2, 16, 1, ramp16(2));
  // A crash can leave samples behind a header that does not claim them yet.
  std::ofstream(file("unclaimed.wav"), std::ios::binary) << bytes_of("header.wav") << ramp16(2);
  // Keeps 20 bytes, less than a whole WAV header.
  std::ofstream(file("cut.wav"), std::ios::binary) << bytes_of("header.wav").substr(0, 20);
  // Zero packets leave only the head and tags pages.
  write_ogg_opus(file("headers.opus"), {.packets = 0});
  // One packet of 960 leaves 960 − 312 = 648 samples after the default pre-skip.
  write_ogg_opus(file("one.opus"), {.packets = 1});
  // One packet that the pre-skip takes whole.
  write_ogg_opus(file("skipped.opus"), {.pre_skip = 960, .packets = 1});
  // The first 50 bytes of the header-only file: a torn page, which still does not count as empty.
  std::ofstream(file("torn.opus"), std::ios::binary) << bytes_of("headers.opus").substr(0, 50);
  std::ofstream(file("empty.wav"), std::ios::binary) << "";
  std::ofstream(file("text.wav"), std::ios::binary) << "plain text";
  write_ogg_opus(file("long.opus"), {.packets = 200});
  // The true cases are a header without samples, a header cut short, a zero-byte file, Opus
  // headers with no packet and a packet wholly eaten by the pre-skip. In the false cases, samples
  // follow, or the file is not empty but unreadable (torn or plain text).
  const std::vector<std::pair<const char*, bool>> cases = {
      {"header.wav", true},    {"frame.wav", false},   {"unclaimed.wav", false}, {"cut.wav", true},
      {"headers.opus", true},  {"one.opus", false},    {"skipped.opus", true},   {"torn.opus", false},
      {"empty.wav", true},     {"text.wav", false},    {"long.opus", false},
  };
  for (const auto& [name, empty] : cases) {
    EXPECT_EQ(file_holds_no_audio(file(name).c_str()), empty) << name;
    if (empty) {
      // Every empty file also gets the no-audio text from the preview.
      EXPECT_EQ(decode_preview_clip(file(name)).error(), kNoAudioText) << name;
    }
  }
}

TEST_F(Preview, the_programs_own_opus_output_previews_with_its_length) {
  // Two seconds of mono at 48 kHz through the recording engine's encoder.
  {
    // The writer is finalized and leaves scope before the encoder reads the file.
    auto writer = recording::WavWriter::create(file("source.wav"), {1, 48000}).value();
    for (int i = 0; i < 96'000; ++i) ASSERT_TRUE(writer.write_sample(static_cast<std::int16_t>(3000 * std::sin(i * 0.03))));
    ASSERT_TRUE(writer.finalize());
  }
  ASSERT_TRUE(recording::encode_opus_file(file("source.wav"), file("own.opus"), 1.0f).has_value());
  auto wav = decode_preview_clip(file("own.opus"));
  ASSERT_TRUE(wav.has_value()) << wav.error();
  const std::uint16_t pre_skip = 312;
  // Expected length is the encoder's own frame count for 96000 samples times 960, less the
  // pre-skip.
  expect_header(*wav, 48000, 1, recording::opus_frame_count(96'000, pre_skip) * 960 - pre_skip);
}

TEST_F(Preview, the_command_answers_base64_wav_and_passes_on_access_errors_and_links) {
  write_ogg_opus(file("call.opus"), {.channels = 1});
  auto answer = preview_recording(app, "call.opus");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The dump starts with the data field, ahead of mimeType.
  EXPECT_EQ(answer->dump().substr(0, 9), "{\"data\":\"");
  EXPECT_EQ((*answer)["mimeType"], "audio/wav");
  const auto data = (*answer)["data"].get<std::string>();
  std::string bytes(data.size(), '\0');
  // EVP_DecodeBlock writes whole 3-byte groups, padding included, so one byte is trimmed per '='.
  // For example, "QQ==" decodes to 3 bytes and keeps 1.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  // EVP_DecodeBlock returns −1 on malformed input.
  ASSERT_GT(n, 0);
  bytes.resize(static_cast<std::size_t>(n) - (data.ends_with("==") ? 2 : data.ends_with("=") ? 1 : 0));
  // The command's data must be byte for byte the preview of the same file.
  EXPECT_EQ(bytes, decode_preview_clip(file("call.opus")).value());

  write_side_file("busy", true);
  // While a recording is marked processing, its preview is refused with this fixed text.
  set_processing("busy");
  EXPECT_EQ(preview_recording(app, "busy.opus").error(),
            "Recording is still being post-processed. Please wait and try again.");
  // A name with a directory part is refused.
  EXPECT_EQ(preview_recording(app, "a/b.wav").error(),
            "Invalid filename. Please choose a file directly inside the Recordings folder.");
  EXPECT_EQ(preview_recording(app, ".wav").error(), "Preview file has no extension");

  // A link named like a recording is refused as a missing one, not followed to its target.
  fs::create_symlink(file("call.opus"), file("link.opus"));
  // The link is reported as missing, with the system's no-such-file text, so call.opus is never
  // read through it.
  EXPECT_EQ(preview_recording(app, "link.opus").error(),
            "Failed to access recording 'link.opus': No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvel::library
