/*
 * Tests for the WAV stem writer and reader. The writer is checked for exact header bytes, a round
 * trip through the reader for several layouts, refusal at its data limit, in-place sample making,
 * a header kept current during writing, a disk reserve held and released, and a failed write that
 * still leaves a valid file. The reader is checked against malformed and extended files. The
 * helpers file_bytes, write_bytes and read_all are shared by all the tests, and they let each test
 * compare a whole file or a whole sample sequence in one expectation.
 */
#include "audio/recording/wav_reader.h"
#include "audio/recording/wav_writer.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvel::recording {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  // Binary mode, so the bytes come back exactly as stored, with no newline translation.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // Truncates, so each case fully replaces whatever an earlier write left at that path.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Every sample up to the end, or the reader's error.
std::expected<std::vector<std::int16_t>, std::string> read_all(WavReader& reader) {
  std::vector<std::int16_t> out;
  for (;;) {
    auto s = reader.read_sample();
    // A read error discards everything read so far, so a test sees either the full sequence or the
    // failure, never a prefix.
    if (!s) return std::unexpected(s.error());
    // An empty optional marks the end of the data, as distinct from an error.
    if (!*s) return out;
    out.push_back(**s);
  }
}

TEST(WavWriter, writes_the_canonical_44_byte_header_and_little_endian_samples) {
  const auto path = test::make_temp_dir() / "stem.wav";
  auto writer = WavWriter::create(path, {2, 48000});
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->write_samples(std::vector<std::int16_t>{1, -1, 32767, -32768}));
  ASSERT_TRUE(writer->finalize());

  const std::vector<std::uint8_t> expected = {
      'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',  //
      16, 0, 0, 0, 1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0x00, 0xEE, 0x02, 0,          // 48000 Hz, 192000 B/s
      4, 0, 16, 0, 'd', 'a', 't', 'a', 8, 0, 0, 0,                            //
      0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x80};
  // The whole file is compared, so an extra trailing byte or a field in the wrong place fails the
  // test.
  EXPECT_EQ(file_bytes(path), expected);
}

TEST(WavWriter, round_trips_through_the_reader_for_each_layout) {
  struct Case {
    WavFormat format;
    std::vector<std::int16_t> samples;
  };
  std::vector<std::int16_t> long_run(20000);
  // The product wraps into int16 range, so neighbouring samples differ and a byte lost or repeated
  // at a buffer edge changes the sequence.
  for (std::size_t i = 0; i < long_run.size(); ++i) long_run[i] = static_cast<std::int16_t>(i * 7919);
  const std::vector<Case> cases = {
      {{1, 48000}, {}},
      {{1, 16000}, {0, 1, -1, 32767, -32768}},
      {{2, 44100}, {5, -5, 7}},  // odd sample count: the reader hands out all three
      {{2, 48000}, long_run},    // spans several 8192-byte buffers on both sides
      {{6, 96000}, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.format.channels << " ch " << c.format.sample_rate << " Hz, "
                                    << c.samples.size() << " samples");
    const auto path = test::make_temp_dir() / "r.wav";
    {
      auto writer = WavWriter::create(path, c.format);
      ASSERT_TRUE(writer);
      ASSERT_TRUE(writer->write_samples(c.samples));
      EXPECT_EQ(writer->samples_written(), c.samples.size());
    }  // released unfinalised: finalises itself
    // Two bytes per sample after the header; the three-sample case gives kWavHeaderBytes + 6.
    EXPECT_EQ(fs::file_size(path), kWavHeaderBytes + 2 * c.samples.size());
    auto reader = WavReader::open(path, 100);  // a small buffer exercises refills mid-sample
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->channels(), c.format.channels);
    EXPECT_EQ(reader->sample_rate(), c.format.sample_rate);
    EXPECT_EQ(reader->total_samples(), c.samples.size());
    auto samples = read_all(*reader);
    ASSERT_TRUE(samples) << samples.error();
    EXPECT_EQ(*samples, c.samples);
    // Reading past the end keeps returning empty rather than turning into an error.
    EXPECT_EQ(reader->read_sample().value(), std::nullopt);  // stays at the end
  }
}

TEST(WavWriter, refuses_a_write_past_the_size_limit_at_a_frame_boundary) {
  // With 2 channels a frame is 4 bytes. Data may be at most 4294967295 − 36 = 4294967259 bytes,
  // which rounded down to whole frames gives 4294967256.
  auto probe = WavWriter::create(test::make_temp_dir() / "p.wav", {2, 48000});
  ASSERT_TRUE(probe);
  // 36 + data must fit 32 bits, in whole 4-byte frames.
  EXPECT_EQ(probe->max_data_bytes(), 4294967256u);

  const auto path = test::make_temp_dir() / "full.wav";
  auto writer = WavWriter::create(path, {2, 48000});
  ASSERT_TRUE(writer);
  // A limit of 10 bytes becomes 8, so exactly the four samples below fit.
  writer->set_max_data_bytes_for_test(10);  // rounds down to 2 frames
  ASSERT_TRUE(writer->write_samples(std::vector<std::int16_t>{1, 2, 3, 4}));
  // The fifth sample would begin a third frame, so it is refused.
  const auto refused = writer->write_sample(5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "WAV data would exceed the format's limit of 8 bytes");
  // Once refused, later writes stay refused, whether one sample or several.
  EXPECT_FALSE(writer->write_sample(6));
  EXPECT_FALSE(writer->write_samples(std::vector<std::int16_t>{6, 7}));
  // The refused calls added nothing, so no partial frame reached the file.
  EXPECT_EQ(writer->samples_written(), 4u);
  ASSERT_TRUE(writer->finalize());
  // A second finalize() fails, and so does writing after the first.
  EXPECT_FALSE(writer->finalize());
  EXPECT_FALSE(writer->write_sample(7));

  auto reader = WavReader::open(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(read_all(*reader).value(), (std::vector<std::int16_t>{1, 2, 3, 4}));
}

TEST(WavWriter, samples_made_in_place_land_as_given_ones_do_across_buffers_and_the_limit) {
  struct Case {
    const char* name;
    std::size_t buffer_bytes;
    std::uint64_t limit_bytes;  // 0: none
    std::size_t count;
  };
  // A 6-byte buffer holds three samples, so buffer edges fall mid-frame. A 20-byte limit allows 10
  // samples, so the 13-sample case is refused partway through.
  const Case cases[] = {
      {"within one buffer", 64, 0, 10},
      {"across several buffers, one ending mid-frame", 6, 0, 17},
      {"refused at the limit after crossing a buffer", 6, 20, 13},
  };
  // Adding 0x8000 before the cast shifts the values so that negative samples appear as well.
  const auto make = [](std::size_t i) { return static_cast<std::int16_t>(i * 4099 + 0x8000); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int16_t> given(c.count);
    for (std::size_t i = 0; i < c.count; ++i) given[i] = make(i);
    const auto dir = test::make_temp_dir();
    WavWriter::Options options;
    options.buffer_bytes = c.buffer_bytes;
    auto as_given = WavWriter::create(dir / "given.wav", {2, 48000}, options).value();
    auto as_made = WavWriter::create(dir / "made.wav", {2, 48000}, options).value();
    if (c.limit_bytes) {
      as_given.set_max_data_bytes_for_test(c.limit_bytes);
      as_made.set_max_data_bytes_for_test(c.limit_bytes);
    }
    const auto given_result = as_given.write_samples(given);
    const auto made_result = as_made.write_made_samples(c.count, make);
    // The results must match, error included, for the made path to count as equivalent.
    EXPECT_EQ(made_result, given_result);
    EXPECT_EQ(as_made.samples_written(), as_given.samples_written());
    ASSERT_TRUE(as_given.finalize());
    ASSERT_TRUE(as_made.finalize());
    // Identical bytes show that both paths stopped at the same frame and wrote the same header.
    EXPECT_EQ(file_bytes(dir / "made.wav"), file_bytes(dir / "given.wav"));
  }
}

TEST(WavWriter, keeps_the_header_up_to_date_while_writing) {
  const auto path = test::make_temp_dir() / "grow.wav";
  WavWriter::Options options;
  // A zero interval makes every refresh due at once, so header updates don't depend on timing.
  options.refresh_interval = std::chrono::milliseconds(0);
  auto writer = WavWriter::create(path, {2, 48000}, options);
  ASSERT_TRUE(writer);
  std::vector<std::int16_t> samples(10000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i);
  ASSERT_TRUE(writer->write_samples(samples));

  // Not finalised: the header already counts every whole buffer that reached the file.
  auto reader = WavReader::open(path);
  ASSERT_TRUE(reader);
  // 10000 samples are 20000 bytes. Two full 8192-byte buffers, 16384 bytes or 8192 samples,
  // reached the file, and the remaining 3616 bytes are still buffered.
  EXPECT_EQ(reader->total_samples(), 8192u);
  auto seen = read_all(*reader);
  ASSERT_TRUE(seen) << seen.error();
  // Only the samples already on disk are compared, against the start of what was written.
  EXPECT_TRUE(std::equal(seen->begin(), seen->end(), samples.begin()));

  // A caller that stops writing (a pause) brings the rest out through refresh_if_due.
  ASSERT_TRUE(writer->refresh_if_due());
  // After the refresh the header covers all 10000 samples, although the writer is still not
  // finalised.
  EXPECT_EQ(WavReader::open(path)->total_samples(), samples.size());
}

// The bytes of disk the file holds, past its end too.
std::uint64_t allocated_bytes(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // stat reports st_blocks in 512-byte units, so this counts allocated space rather than the
  // logical size.
  return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

TEST(WavWriter, holds_its_reserve_past_the_data_and_gives_it_back_at_the_end) {
  const auto path = test::make_temp_dir() / "reserve.wav";
  WavWriter::Options options;
  options.refresh_interval = std::chrono::milliseconds(0);
  options.reserve_bytes = 1 << 20;
  auto writer = WavWriter::create(path, {2, 48000}, options);
  ASSERT_TRUE(writer);
  const std::vector<std::int16_t> samples(100000, 1000);
  ASSERT_TRUE(writer->write_samples(samples));
  ASSERT_TRUE(writer->refresh_if_due());
  const auto size = std::filesystem::file_size(path);
  // Some filesystems don't show preallocated space. Seeing less than half the reserve is taken as
  // no reserve at all, and the test is skipped rather than failed.
  if (allocated_bytes(path) < size + options.reserve_bytes / 2) GTEST_SKIP() << "the temporary folder keeps no reserve";
  EXPECT_GE(allocated_bytes(path), size + options.reserve_bytes);
  EXPECT_FALSE(writer->short_of_room());

  ASSERT_TRUE(writer->finalize());
  // finalize() leaves the logical size unchanged: the reserve lay past the end of the file, never
  // inside it.
  EXPECT_EQ(std::filesystem::file_size(path), size);
  // The 64 KiB margin allows for block rounding once the reserve is given back.
  EXPECT_LT(allocated_bytes(path), size + 64 * 1024);
  auto reader = WavReader::open(path);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->total_samples(), samples.size());
}

TEST(WavWriter, a_failing_write_leaves_a_valid_file_of_whole_frames) {
  const auto path = test::make_temp_dir() / "limited.wav";
  // The file-size limit applies to the child only; SIGXFSZ ignored turns it into EFBIG.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With a 1000-byte cap the 20002 bytes of samples below cannot fit, so the write must fail
    // partway through.
    const rlimit limit{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto writer = WavWriter::create(path, {2, 48000});
    // Distinct exit codes tell the parent which step in the child failed.
    if (!writer) ::_exit(10);
    std::vector<std::int16_t> samples(10001, 1000);
    auto written = writer->write_samples(samples);
    // "File too large" is the text of EFBIG; any other outcome, including success, fails the
    // child.
    if (written || written.error() != "File too large") ::_exit(11);
    (void)writer->finalize();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit status 0 means every check inside the child held.
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto reader = WavReader::open(path);
  ASSERT_TRUE(reader) << reader.error();
  // (1000 − 44) / 4 = 239 whole frames, that is 478 samples; the bytes of a partial frame are not
  // counted.
  EXPECT_EQ(reader->total_samples(), (1000 - kWavHeaderBytes) / 4 * 2);
  auto samples = read_all(*reader);
  ASSERT_TRUE(samples) << samples.error();
  EXPECT_EQ(samples->size(), reader->total_samples());
}

TEST(WavReader, rejects_files_it_cannot_read_as_16_bit_pcm) {
  const auto dir = test::make_temp_dir();
  // A valid mono header around one sample, to be bent per case.
  auto valid = [] {
    std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F', 38, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                   16,  0,   0,   0,   1,  0, 1, 0, 0x80, 0xBB, 0, 0, 0, 0x77, 1, 0,
                                   2,   0,   16,  0,   'd', 'a', 't', 'a', 2, 0, 0, 0, 0x34, 0x12};
    return b;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string open_error;   // empty: opens
    std::string read_error;   // empty: reads to the end
  };
  // Overwrites the bytes at offset `at` with `patch`. A nonzero `keep` also truncates the file to
  // that length, which is how the cut-header and missing-data cases are built.
  auto with = [&](std::size_t at, std::vector<std::uint8_t> patch, std::size_t keep = 0) {
    auto b = valid();
    std::copy(patch.begin(), patch.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    if (keep) b.resize(keep);
    return b;
  };
  std::vector<Case> cases = {
      {"not riff", with(0, {'R', 'I', 'F', 'X'}), "Not a RIFF/WAVE file", ""},
      {"float", with(20, {3, 0}), "Unsupported WAV format tag 3: only integer PCM is read", ""},
      {"8 bit", with(34, {8, 0}), "Unsupported WAV sample size of 8 bits: only 16-bit samples are read", ""},
      {"no channels", with(22, {0, 0}), "WAV file declares 0 channels", ""},
      {"no sample rate", with(24, {0, 0, 0, 0}), "WAV file declares a sample rate of 0", ""},
      {"header cut", with(0, {}, 30), "WAV file ended inside its header", ""},
      {"no data chunk", with(0, {}, 36), "WAV file has no data chunk", ""},
      {"data before fmt", with(12, {'d', 'a', 't', 'a'}), "WAV file has no fmt chunk before its data", ""},
      {"data cut short", with(40, {6, 0, 0, 0}), "", "WAV file ended before the end of its data chunk"},
      {"odd data bytes", with(40, {3, 0, 0, 0}), "", "WAV data chunk ended mid-sample"},
  };
  // The last case declares 3 data bytes; this extra byte makes all three present, so the reader
  // reads one sample and then hits the half sample.
  cases.back().bytes.push_back(0x56);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (c.name + ".wav");
    write_bytes(path, c.bytes);
    auto reader = WavReader::open(path);
    if (!c.open_error.empty()) {
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error(), c.open_error);
      continue;
    }
    ASSERT_TRUE(reader) << reader.error();
    // Every case that opens yields its single sample first, so each reported error comes from the
    // read that follows.
    EXPECT_EQ(reader->read_sample().value(), std::optional<std::int16_t>(0x1234));
    auto rest = reader->read_sample();
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error(), c.read_error);
  }

  auto missing = WavReader::open(dir / "missing.wav");
  ASSERT_FALSE(missing);
  // A missing file yields the system's own error text.
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(WavReader, skips_foreign_chunks_and_reads_extensible_pcm) {
  const auto path = test::make_temp_dir() / "ext.wav";
  // The LIST chunk declares 3 bytes but is followed by a pad byte, so the reader must skip size
  // plus padding to reach fmt.
  std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E',
                                 'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0,  // odd size, padded
                                 'f', 'm', 't', ' ', 40, 0, 0, 0, 0xFE, 0xFF, 2, 0, 0x44, 0xAC, 0, 0,
                                 0x10, 0xB1, 2, 0, 4, 0, 16, 0, 22, 0, 16, 0, 3, 0, 0, 0,
                                 1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71,
                                 'd', 'a', 't', 'a', 4, 0, 0, 0, 1, 0, 2, 0};
  write_bytes(path, b);
  auto reader = WavReader::open(path);
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->channels(), 2);
  EXPECT_EQ(reader->sample_rate(), 44100u);
  // After skipping the foreign chunk and reading the extended fmt chunk, the data reads as plain
  // 16-bit stereo.
  EXPECT_EQ(read_all(*reader).value(), (std::vector<std::int16_t>{1, 2}));
}

}  // namespace
}  // namespace orvel::recording
