// The capture/mix loop driven through fake streams: rings and channels fed by the test, no audio
// server. Most cases queue everything (audio, closed wakers, Stop) before the loop starts, so one
// run is deterministic; the timing cases run the loop on a thread of its own.
#include "audio/recording/capture_mix_thread.h"
#include "audio/recording/wav_reader.h"
#include "shell/headless_app.h"
#include "support/temp_home.h"
#include "support/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cmath>
#include <functional>
#include <future>
#include <random>
#include <thread>

namespace orvel::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = StreamResampler::kBlockFrames;  // at ratio 1 a block takes 1024 frames
// The resampler's first outputs stand for the time before a stream's first frame: a stream's audio
// begins that much into its first block.
constexpr auto kFilterDelay = static_cast<std::size_t>(StreamResampler::kDelayFrames);

Clock::duration frames_time(std::size_t frames) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(frames * 1'000'000'000 / kRate));
}
std::size_t frames_of(double seconds) { return static_cast<std::size_t>(std::llround(seconds * kRate)); }
// Whole frames, so that stamps and stem places agree to the frame.
Clock::duration seconds_time(double seconds) {
  const auto frames = std::chrono::nanoseconds(std::llround(seconds * kRate) * 1'000'000'000 / kRate);
  return std::chrono::duration_cast<Clock::duration>(frames);
}

// The audio thread's side of a stream. Its audio is stamped as a device delivering without a
// break from `captured_from` on.
struct FakeStream {
  core::Sender<Wake> waker;
  core::Sender<AudioError> errors;
  std::optional<ChunkProducer> producer;
  std::uint16_t channels = 1;
  Clock::time_point captured_from;
  // How late each chunk's stamp comes (a busy machine's late reads); none by default.
  std::function<Clock::duration()> late;

  // `frames` frames, in 10 ms chunks, waking the mixer after each; `frame(i)` is the i-th frame
  // pushed here, one value per channel.
  template <class Frame>
  void push_frames(std::size_t frames, Frame frame) {
    constexpr std::size_t chunk_frames = 480;
    for (std::size_t done = 0; done < frames;) {
      const std::size_t n = std::min(chunk_frames, frames - done);
      SampleChunk chunk{captured_from + (late ? late() : Clock::duration::zero()), {}};
      for (std::size_t f = 0; f < n; ++f) {
        for (std::uint16_t c = 0; c < channels; ++c) chunk.samples.push_back(frame(done + f, c));
      }
      ASSERT_TRUE(producer->push(std::move(chunk)).has_value()) << "ring full";
      ASSERT_TRUE(waker.send(Wake{}).has_value());
      captured_from += frames_time(n);
      done += n;
    }
  }
  void push(std::vector<float> frame, std::size_t frames) {
    push_frames(frames, [&](std::size_t, std::uint16_t c) { return frame[c]; });
  }
  void push(float value, std::size_t frames) { push(std::vector<float>(channels, value), frames); }
  void end() { waker = core::Sender<Wake>(); }  // the audio thread has ended
  bool ring_empty() const { return producer->len() == 0; }
};

struct StreamPair {
  FakeStream fake;
  StreamAttachment attachment;
};

CaptureStream to_capture_stream(StreamAttachment a) {
  return create_input_resampler(a.device_id, a.device_type, std::move(a.waker), std::move(a.errors),
                                std::move(a.consumer), a.sample_rate, a.channels, kRate)
      .value();
}

struct Stem {
  std::vector<std::int16_t> input;   // channel 0
  std::vector<std::int16_t> output;  // channel 1
};

std::int16_t expected_sample(float mixed) { return static_cast<std::int16_t>(mixed * 32767.0f); }

struct CaptureMixLoop : testing::Test {
  shell::HeadlessApp app;
  fs::path stem_path = test::make_temp_dir("mix") / "stem.wav";
  // The click that started the recording: the instant the stem's first frame stands for.
  Clock::time_point start = Clock::now();
  std::optional<CaptureControlSender> control;
  CaptureControlReceiver control_rx;
  std::vector<CaptureStream> streams;
  std::optional<std::uint64_t> max_data_bytes;
  std::optional<std::size_t> buffer_bytes;

  // Also between the cases of a table: a fresh control channel, no streams and no stem.
  void SetUp() override {
    fs::remove(stem_path);
    streams.clear();
    max_data_bytes.reset();
    buffer_bytes.reset();
    auto [tx, rx] = capture_control_channel();
    control = std::move(tx);
    control_rx = std::move(rx);
  }

  // A device that delivers from the start on.
  StreamPair make(DeviceType type, std::uint16_t channels = 1, std::uint32_t rate = kRate) {
    auto [waker_tx, waker_rx] = core::channel<Wake>();
    auto [errors_tx, errors_rx] = core::channel<AudioError>();
    auto [producer, consumer] = core::spsc_ring<SampleChunk>(2000);
    return {FakeStream{std::move(waker_tx), std::move(errors_tx), std::move(producer), channels, start, {}},
            StreamAttachment{std::move(waker_rx), std::move(errors_rx), type == DeviceType::Input ? "mic" : "speakers",
                             std::move(consumer), rate, channels, type}};
  }
  FakeStream add(DeviceType type, std::uint16_t channels = 1) {
    auto pair = make(type, channels);
    streams.push_back(to_capture_stream(std::move(pair.attachment)));
    return std::move(pair.fake);
  }
  // The device's audio for `seconds` from `from` seconds after the start: the ramp at its capture
  // times, or given `valued_from`, the ramp's values from that second on.
  void ramp(FakeStream& fake, double from, double seconds, std::optional<double> valued_from = std::nullopt);
  // A stream attached to the running loop, with its audio from `from` on.
  FakeStream join(DeviceType type, double from, double seconds) {
    StreamPair pair = make(type);
    ramp(pair.fake, from, seconds);
    attach(std::move(pair.attachment));
    return std::move(pair.fake);
  }
  // Every stream's audio ends, then the stop; the loop must end well.
  void finish(std::future<std::expected<void, AudioError>>& loop, std::vector<FakeStream*> fakes) {
    for (auto* fake : fakes) fake->end();
    send(CaptureControl::stop());
    ASSERT_TRUE(loop.get().has_value());
  }
  void attach(StreamAttachment attachment) {
    std::vector<StreamAttachment> attachments;
    attachments.push_back(std::move(attachment));
    send(CaptureControl::attach(std::move(attachments)));
  }
  void send(CaptureControl message) { ASSERT_TRUE(control->send(std::move(message)).has_value()); }

  std::expected<void, AudioError> run(DisconnectRecovery recovery = {}) {
    WavWriter::Options options;
    if (buffer_bytes) options.buffer_bytes = *buffer_bytes;
    auto writer = WavWriter::create(stem_path, {2, kRate}, options).value();
    if (max_data_bytes) writer.set_max_data_bytes_for_test(*max_data_bytes);
    return run_capture_loop(app, control_rx, std::move(writer), std::move(streams), StemClock{kRate, start}, recovery);
  }
  std::future<std::expected<void, AudioError>> run_async() {
    return std::async(std::launch::async, [this] { return run(); });
  }

  Stem read_stem() const {
    auto reader = WavReader::open(stem_path).value();
    EXPECT_EQ(reader.channels(), 2);
    EXPECT_EQ(reader.sample_rate(), kRate);
    Stem stem;
    while (auto sample = reader.read_sample().value()) {
      (stem.input.size() == stem.output.size() ? stem.input : stem.output).push_back(*sample);
    }
    EXPECT_EQ(stem.input.size(), stem.output.size());
    return stem;
  }

  // Waits until the stem has passed `seconds` in what reached the file, not counting what may wait
  // in the writer's buffer (up to 43 ms by default, which a busy machine leaves unwritten a while).
  void wait_for_stem(double seconds) {
    const std::uint64_t bytes = kWavHeaderBytes + 4 * frames_of(seconds);
    ASSERT_TRUE(test::wait_until([&] {
      std::error_code missing;
      const auto size = fs::file_size(stem_path, missing);
      return !missing && size >= bytes;
    })) << "the stem did not reach " << seconds << " s";
  }

  std::vector<nlohmann::ordered_json> notices() const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : app.events_named("send-error")) out.push_back(e.payload);
    return out;
  }
};

// Frames away from the filter's ramp-in at the start.
constexpr std::size_t kSettled = 200;

void expect_steady(const std::vector<std::int16_t>& channel, std::size_t from, std::size_t to, std::int16_t value) {
  ASSERT_LE(to, channel.size());
  std::size_t wrong = 0;
  for (std::size_t i = from; i < to; ++i) wrong += channel[i] != value;
  EXPECT_EQ(wrong, 0u) << "expected " << value << " in [" << from << ", " << to << "), e.g. " << channel[from];
}

TEST_F(CaptureMixLoop, mixes_each_side_with_gain_tanh_and_clipping) {
  struct Source {
    DeviceType type;
    std::vector<float> frame;  // one value per channel
  };
  struct Case {
    std::string_view name;
    std::vector<Source> sources;
    std::int16_t input, output;
  };
  const float tanh_one = std::tanh(1.0f);
  const Case cases[] = {
      {"one capture at 0.5", {{DeviceType::Input, {0.5f}}}, expected_sample(0.55f), 0},
      {"two loopbacks at 0.5", {{DeviceType::Output, {0.5f}}, {DeviceType::Output, {0.5f}}}, 0,
       expected_sample(tanh_one)},
      {"full scale capture", {{DeviceType::Input, {1.0f}}}, 32767, 0},
      {"negative full scale capture", {{DeviceType::Input, {-1.0f}}}, -32768, 0},
      {"two full scale captures stay below full scale",
       {{DeviceType::Input, {1.0f}}, {DeviceType::Input, {1.0f}}},
       expected_sample(std::tanh(2.2f)),
       0},
      {"stereo capture averages its channels", {{DeviceType::Input, {1.0f, 0.0f}}}, expected_sample(0.55f), 0},
      {"capture and loopback on their own sides",
       {{DeviceType::Input, {0.25f}}, {DeviceType::Output, {-0.5f}}},
       expected_sample(0.275f),
       expected_sample(-0.5f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const auto& source : c.sources) {
      FakeStream fake = add(source.type, static_cast<std::uint16_t>(source.frame.size()));
      fake.push(source.frame, 10 * kBlock + 100);  // the last 100 frames are a partial block
      fake.end();
    }
    send(CaptureControl::stop());
    ASSERT_TRUE(run().has_value());
    const Stem stem = read_stem();
    ASSERT_EQ(stem.input.size(), 10 * kBlock + 100);
    expect_steady(stem.input, kSettled, stem.input.size() - kFilterDelay, c.input);
    expect_steady(stem.output, kSettled, stem.output.size() - kFilterDelay, c.output);
  }
}

// A ramp that tells when each of its samples was captured: `t` seconds after the start sounds as
// kRampBase + kRampSlope * t (0.064 at 0.3 s before the start, 0.82 six seconds after it).
constexpr float kRampBase = 0.1f, kRampSlope = 0.12f;
float ramp_value(Clock::duration since_start) {
  return kRampBase + kRampSlope * std::chrono::duration<float>(since_start).count();
}

void CaptureMixLoop::ramp(FakeStream& fake, double from, double seconds, std::optional<double> valued_from) {
  fake.captured_from = start + seconds_time(from);
  const Clock::duration valued = seconds_time(valued_from.value_or(from));
  fake.push_frames(frames_of(seconds), [&](std::size_t i, std::uint16_t) { return ramp_value(valued + frames_time(i)); });
}

// What a stretch of one stem channel should hold: silence, or the ramp as captured `paused`
// seconds before each frame's place (the time the recording spent paused before it).
struct Stretch {
  int channel;  // 0: captures, 1: loopbacks
  double from, to;  // seconds into the stem
  std::optional<double> paused;  // absent: silence
};

// Every frame of each stretch, but for 25 ms at either end (a join's filter ramp, a block the
// mix had started without the stream): silent, or holding the ramp from within 10 ms of the time
// it was captured.
void expect_stretches(const Stem& stem, const std::vector<Stretch>& stretches) {
  constexpr double kMargin = 0.025, kTolerance = 0.010;
  for (const auto& stretch : stretches) {
    const auto& channel = stretch.channel == 0 ? stem.input : stem.output;
    const float gain = stretch.channel == 0 ? 1.1f : 1.0f;
    const std::size_t from = frames_of(stretch.from + kMargin), to = frames_of(stretch.to - kMargin);
    ASSERT_LE(to, channel.size()) << "the stem ends before " << stretch.to << " s";
    std::size_t wrong = 0;
    double worst = 0;
    for (std::size_t f = from; f < to; ++f) {
      if (!stretch.paused) {
        wrong += channel[f] != 0;
        continue;
      }
      const double captured = (channel[f] / 32767.0 / gain - kRampBase) / kRampSlope;
      const double offset = static_cast<double>(f) / kRate + *stretch.paused - captured;
      worst = std::max(worst, std::abs(offset));
      wrong += std::abs(offset) > kTolerance;
    }
    EXPECT_EQ(wrong, 0u) << "channel " << stretch.channel << " from " << stretch.from << " s to " << stretch.to << " s: "
                         << (stretch.paused ? "worst offset " + std::to_string(worst * 1000) + " ms" : "not silent");
  }
}

// Cases of the same shape: what each stream delivers, then the stretches of the stem.
struct PlayedCase {
  std::string name;
  std::function<void(CaptureMixLoop&)> play;
  std::vector<Stretch> expected;
};

void run_cases(CaptureMixLoop& f, const std::vector<PlayedCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.SetUp();
    f.app.clear_events();
    c.play(f);
    if (testing::Test::HasFatalFailure()) return;
    expect_stretches(f.read_stem(), c.expected);
  }
}

TEST_F(CaptureMixLoop, each_stream_lands_at_its_capture_time_however_its_first_audio_comes) {
  // A microphone delivers throughout unless said otherwise; the stream under test is the output,
  // or the microphone itself.
  using F = CaptureMixLoop;
  const std::vector<PlayedCase> cases = {
      {"its device starts 100 ms after the click",
       [](F& f) {
         FakeStream mic = f.add(DeviceType::Input), speakers = f.add(DeviceType::Output);
         f.ramp(mic, 0, 2.5);
         f.ramp(speakers, 0.1, 2.0);
         auto loop = f.run_async();
         f.finish(loop, {&mic, &speakers});
       },
       {{0, 0, 2.4, 0.0}, {1, 0, 0.1, std::nullopt}, {1, 0.1, 2.1, 0.0}}},
      {"its first chunk was captured 300 ms before the click",
       [](F& f) {
         FakeStream mic = f.add(DeviceType::Input), speakers = f.add(DeviceType::Output);
         f.ramp(mic, 0, 2.5);
         f.ramp(speakers, -0.3, 2.0);
         auto loop = f.run_async();
         f.finish(loop, {&mic, &speakers});
       },
       {{0, 0, 2.4, 0.0}, {1, 0, 1.7, 0.0}}},
      {"its first audio comes later than the mix's delay: only what the stem has passed is left out",
       [](F& f) {
         FakeStream mic = f.add(DeviceType::Input), speakers = f.add(DeviceType::Output);
         f.ramp(mic, 0, 3.5);
         auto loop = f.run_async();
         f.wait_for_stem(1.45);
         f.ramp(speakers, 0.4, 2.0);
         f.ramp(mic, 3.5, 0.5);
         f.finish(loop, {&mic, &speakers});
       },
       // The microphone waited for more audio meanwhile: its stream has a seam where it went on.
       {{0, 0, 3.5, 0.0}, {0, 3.5, 3.95, 0.0}, {1, 0, 1.45, std::nullopt}, {1, 1.55, 2.4, 0.0}}},
      {"it is added during the recording",
       [](F& f) {
         FakeStream mic = f.add(DeviceType::Input);
         f.ramp(mic, 0, 3.0);
         auto loop = f.run_async();
         f.wait_for_stem(0.95);
         FakeStream speakers = f.join(DeviceType::Output, 1.2, 1.2);
         f.ramp(mic, 3.0, 0.5);
         f.finish(loop, {&mic, &speakers});
       },
       {{0, 0, 3.0, 0.0}, {0, 3.0, 3.45, 0.0}, {1, 0, 1.2, std::nullopt}, {1, 1.2, 2.4, 0.0}}},
      {"its device returns after an unplug",
       [](F& f) {
         FakeStream mic = f.add(DeviceType::Input), speakers = f.add(DeviceType::Output);
         f.ramp(mic, 0, 3.0);
         f.ramp(speakers, 0, 0.5);
         speakers.end();
         auto loop = f.run_async();
         f.wait_for_stem(0.95);
         FakeStream returned = f.join(DeviceType::Output, 1.3, 1.1);
         f.ramp(mic, 3.0, 0.5);
         f.finish(loop, {&mic, &returned});
       },
       {{0, 0, 3.0, 0.0}, {0, 3.0, 3.45, 0.0}, {1, 0, 0.45, 0.0}, {1, 0.5, 1.3, std::nullopt}, {1, 1.3, 2.4, 0.0}}},
      {"the only microphone returns after an unplug",
       [](F& f) {
         FakeStream mic = f.add(DeviceType::Input);
         f.ramp(mic, 0, 0.5);
         mic.end();
         auto loop = f.run_async();
         ASSERT_TRUE(test::wait_until([&] { return mic.ring_empty(); }));
         FakeStream returned = f.join(DeviceType::Input, 1.0, 1.0);
         f.finish(loop, {&returned});
       },
       {{0, 0, 0.45, 0.0}, {0, 0.5, 1.0, std::nullopt}, {0, 1.0, 2.0, 0.0}}},
      {"it resumes after a pause",
       [](F& f) {
         FakeStream mic = f.add(DeviceType::Input);
         f.ramp(mic, 0, 1.0);
         auto loop = f.run_async();
         ASSERT_TRUE(test::wait_until([&] { return mic.ring_empty(); }));
         f.send(CaptureControl::pause(f.start + seconds_time(1.2)));
         f.send(CaptureControl::resume(f.start + seconds_time(1.7)));
         f.ramp(mic, 1.8, 1.0);
         f.finish(loop, {&mic});
       },
       {{0, 0, 0.95, 0.0}, {0, 1.0, 1.3, std::nullopt}, {0, 1.3, 2.3, 0.5}}},
  };
  run_cases(*this, cases);
}

// A device that stops delivering for a while without a hole (suspended, a USB or Bluetooth
// hiccup) and then goes on: its audio after the stretch at its capture time, none of it dropped,
// whichever side it is and whether or not the mix has given up waiting for it.
TEST_F(CaptureMixLoop, a_stream_that_stops_delivering_for_a_while_goes_on_at_its_capture_time) {
  using F = CaptureMixLoop;
  std::vector<PlayedCase> cases;
  for (const double gap : {0.2, 1.0}) {
    for (const int side : {0, 1}) {
      const auto name = fmt::format("{} s without audio from the {}", gap, side == 0 ? "microphone" : "output");
      cases.push_back({name,
                       [gap, side](F& f) {
                         FakeStream mic = f.add(DeviceType::Input), speakers = f.add(DeviceType::Output);
                         FakeStream& stalled = side == 0 ? mic : speakers;
                         FakeStream& steady = side == 0 ? speakers : mic;
                         f.ramp(steady, 0, 2.5);
                         f.ramp(stalled, 0, 0.5);
                         f.ramp(stalled, 0.5 + gap, 2.0 - gap);
                         auto loop = f.run_async();
                         f.finish(loop, {&mic, &speakers});
                       },
                       {{side, 0, 0.5, 0.0},
                        {side, 0.5, 0.5 + gap, std::nullopt},
                        {side, 0.5 + gap, 2.45, 0.0},
                        {1 - side, 0, 2.45, 0.0}}});
    }
  }
  // Past the mix's delay, the mix goes on without the stalled one meanwhile.
  cases.push_back({"4 s without audio from the output, the mix going on without it",
                   [](F& f) {
                     FakeStream mic = f.add(DeviceType::Input), speakers = f.add(DeviceType::Output);
                     f.ramp(mic, 0, 4.5);
                     f.ramp(speakers, 0, 0.5);
                     auto loop = f.run_async();
                     f.wait_for_stem(2.45);
                     // Both deliver from then on as live devices do, a chunk at a time each.
                     for (int k = 0; k < 100; ++k) {
                       f.ramp(mic, 4.5 + 0.01 * k, 0.01);
                       f.ramp(speakers, 4.5 + 0.01 * k, 0.01);
                     }
                     f.finish(loop, {&mic, &speakers});
                   },
                   // The microphone waited for more audio meanwhile too: its stream has a seam there.
                   {{1, 0, 0.5, 0.0},
                    {1, 0.5, 4.5, std::nullopt},
                    {1, 4.5, 5.45, 0.0},
                    {0, 0, 4.5, 0.0},
                    {0, 4.5, 5.45, 0.0}}});
  // The server held a second of audio and sent it at once, with its capture times: it stays where
  // it is.
  cases.push_back({"a second held by the server and sent in a burst",
                   [](F& f) {
                     FakeStream mic = f.add(DeviceType::Input), speakers = f.add(DeviceType::Output);
                     f.ramp(mic, 0, 2.5);
                     f.ramp(speakers, 0, 0.5);
                     auto loop = f.run_async();
                     f.wait_for_stem(0.4);
                     f.ramp(speakers, 0.5, 2.0);
                     f.finish(loop, {&mic, &speakers});
                   },
                   {{1, 0, 2.45, 0.0}, {0, 0, 2.45, 0.0}}});
  // Stamps late by up to 150 ms, chunk by chunk, move nothing.
  cases.push_back({"stamps late by up to 150 ms",
                   [](F& f) {
                     FakeStream mic = f.add(DeviceType::Input), speakers = f.add(DeviceType::Output);
                     std::mt19937 random(47);
                     auto late = [&random] {
                       return std::chrono::duration_cast<Clock::duration>(
                           std::chrono::microseconds(std::uniform_int_distribution<int>(0, 150'000)(random)));
                     };
                     mic.late = speakers.late = late;
                     f.ramp(mic, 0, 2.5);
                     f.ramp(speakers, 0, 2.5);
                     auto loop = f.run_async();
                     f.finish(loop, {&mic, &speakers});
                   },
                   {{1, 0, 2.45, 0.0}, {0, 0, 2.45, 0.0}}});
  run_cases(*this, cases);
}

// A pause leaves out exactly what was captured between its instant and the resume's: what each
// stream captured before it, queued or still on its way, is mixed; after the resume every stream
// joins at its capture time, the one that comes second included.
TEST_F(CaptureMixLoop, a_pause_leaves_out_only_what_was_captured_while_paused) {
  using F = CaptureMixLoop;
  const std::vector<PlayedCase> cases = {
      {"audio queued at the pause's instant and after it",
       [](F& f) {
         FakeStream mic = f.add(DeviceType::Input), speakers = f.add(DeviceType::Output);
         f.ramp(mic, 0, 1.3);
         f.ramp(speakers, 0, 1.3);
         f.send(CaptureControl::pause(f.start + seconds_time(1.0)));
         auto loop = f.run_async();
         ASSERT_TRUE(test::wait_until([&] { return mic.ring_empty() && speakers.ring_empty(); }));
         f.send(CaptureControl::resume(f.start + seconds_time(1.5)));
         f.ramp(mic, 1.5, 1.0);
         f.ramp(speakers, 1.5, 1.0);
         f.finish(loop, {&mic, &speakers});
       },
       {{0, 0, 1.0, 0.0}, {1, 0, 1.0, 0.0}, {0, 1.0, 1.95, 0.5}, {1, 1.0, 1.95, 0.5}}},
      {"the output stops delivering during the pause and comes back later",
       [](F& f) {
         FakeStream mic = f.add(DeviceType::Input), speakers = f.add(DeviceType::Output);
         f.ramp(mic, 0, 1.2);
         f.ramp(speakers, 0, 0.8);
         auto loop = f.run_async();
         f.send(CaptureControl::pause(f.start + seconds_time(1.0)));
         f.send(CaptureControl::resume(f.start + seconds_time(1.5)));
         f.ramp(mic, 1.5, 1.5);
         f.ramp(speakers, 2.0, 1.0);
         f.finish(loop, {&mic, &speakers});
       },
       {{0, 0, 1.0, 0.0}, {1, 0, 0.8, 0.0}, {1, 0.8, 1.5, std::nullopt}, {0, 1.0, 2.45, 0.5}, {1, 1.5, 2.45, 0.5}}},
      // Long enough for the mix's delay to run out.
      {"a 3 s pause, the output's first audio after it coming second",
       [](F& f) {
         FakeStream mic = f.add(DeviceType::Input), speakers = f.add(DeviceType::Output);
         f.ramp(mic, 0, 1.0);
         f.ramp(speakers, 0, 1.0);
         auto loop = f.run_async();
         f.send(CaptureControl::pause(f.start + seconds_time(1.0)));
         ASSERT_TRUE(test::wait_until([&] { return Clock::now() >= f.start + 4s; }, 10s));
         f.send(CaptureControl::resume(f.start + seconds_time(4.0)));
         f.ramp(mic, 4.0, 1.0);
         ASSERT_TRUE(test::wait_until([&] { return mic.ring_empty(); }));
         f.ramp(speakers, 4.0, 1.0);
         f.finish(loop, {&mic, &speakers});
       },
       {{0, 0, 1.0, 0.0}, {1, 0, 1.0, 0.0}, {0, 1.0, 1.95, 3.0}, {1, 1.0, 1.95, 3.0}}},
      // The resume and the audio after it come while a cycle runs, after it read its control
      // channel (here: a disconnect's recovery on the loop's thread; in use, a long cycle).
      {"the resume comes during a cycle, the audio after it before the cycle's mix",
       [](F& f) {
         FakeStream mic = f.add(DeviceType::Input), speakers = f.add(DeviceType::Output);
         f.ramp(mic, 0, 3.0);
         f.ramp(speakers, 0, 3.0);
         f.send(CaptureControl::pause(f.start + seconds_time(0.5)));
         ASSERT_TRUE(speakers.errors.send(AudioError(AudioErrorKind::DeviceDisconnected, DeviceType::Output, "gone")));
         DisconnectRecovery recovery;
         recovery.refresh_devices = [&](shell::App&) -> std::expected<void, AudioError> {
           f.send(CaptureControl::resume(f.start + seconds_time(3.0)));
           f.ramp(mic, 3.0, 1.0);
           f.ramp(speakers, 3.0, 1.0);
           mic.end();
           speakers.end();
           f.send(CaptureControl::stop());
           return {};
         };
         ASSERT_TRUE(f.run(recovery).has_value());
       },
       {{0, 0, 0.5, 0.0}, {1, 0, 0.5, 0.0}, {0, 0.5, 1.45, 2.5}, {1, 0.5, 1.45, 2.5}}},
  };
  run_cases(*this, cases);
}

// A command reads its instant before its message is queued, and the thread sending it can be held
// in between (a busy machine): the audio captured after a resume's instant then reaches the loop
// before the resume does. None of it is left out as paused, and the loop takes in audio meanwhile.
TEST_F(CaptureMixLoop, a_resume_held_between_its_instant_and_its_message_leaves_out_nothing_after_it) {
  // Every instant of the stream lies in the past, so the resume's, read off the clock, is after the
  // pause; the paused audio is long enough for the mix to reach the pause's place.
  start = Clock::now() - 4s;
  FakeStream mic = add(DeviceType::Input);
  ramp(mic, 0, 3.5);
  send(CaptureControl::pause(start + seconds_time(1.0)));
  auto loop = run_async();
  ASSERT_TRUE(test::wait_until([&] { return mic.ring_empty(); }));

  double resumed = 0;  // seconds after the start
  // The audio after the resume carries the ramp's values from 4 s on, whenever the resume came:
  // above the paused audio's, so none of that passes for it, and short of full scale, which the
  // ramp reaches 6.7 s after the start. A test thread held up on a busy machine reads the resume's
  // instant later, and the stem's clipped samples would stand for the wrong time.
  constexpr double kResumeValuedAt = 4.0;
  const auto held = [&](Clock::time_point at) {
    resumed = std::chrono::duration<double>(at - start).count();
    ramp(mic, resumed, 0.5, kResumeValuedAt);
    EXPECT_TRUE(test::wait_until([&] { return mic.ring_empty(); }));
    // The loop has gone round since it took that in: it takes in the next audio too.
    ramp(mic, resumed + 0.5, 0.1, kResumeValuedAt + 0.5);
    EXPECT_TRUE(test::wait_until([&] { return mic.ring_empty(); }));
    return CaptureControl::resume(at);
  };
  ASSERT_TRUE(control->send_now(held).has_value());
  ramp(mic, resumed + 0.6, 1.0, kResumeValuedAt + 0.6);
  finish(loop, {&mic});
  expect_stretches(read_stem(), {{0, 0, 1.0, 0.0}, {0, 1.0, 2.55, kResumeValuedAt - 1.0}});
}

TEST_F(CaptureMixLoop, a_stop_leaves_a_stem_as_long_as_the_recording_ran) {
  struct Case {
    std::string_view name;
    double delivered;  // seconds of audio from the start
    std::vector<std::pair<double, std::optional<double>>> pauses;  // each pause's start and end
    double stopped;
    std::size_t frames;
  };
  const Case cases[] = {
      {"stopped before any device delivered", 0, {}, 0.7, frames_of(0.7)},
      {"a device that went silent", 0.3, {}, 1.0, frames_of(1.0)},
      {"paused for part of it", 0, {{0.2, 0.5}}, 0.9, frames_of(0.6)},
      {"stopped while paused", 0, {{0.4, std::nullopt}}, 3.0, frames_of(0.4)},
      {"audio captured after the stop is left out", 1.2, {}, 1.0, frames_of(1.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    FakeStream mic = add(DeviceType::Input);
    mic.push(0.5f, frames_of(c.delivered));
    mic.end();
    for (const auto& [paused, resumed] : c.pauses) {
      send(CaptureControl::pause(start + seconds_time(paused)));
      if (resumed) send(CaptureControl::resume(start + seconds_time(*resumed)));
    }
    send(CaptureControl::stop(start + seconds_time(c.stopped)));
    ASSERT_TRUE(run().has_value());
    const Stem stem = read_stem();
    EXPECT_EQ(stem.input.size(), c.frames);
    expect_steady(stem.output, 0, stem.output.size(), 0);
  }
}

TEST_F(CaptureMixLoop, a_stop_keeps_the_last_audio_of_a_stream_that_ends_inside_a_block) {
  // The microphone's last 500 frames fill only part of its resampler's next block.
  const std::size_t delivered = 20 * kBlock + 500;
  FakeStream mic = add(DeviceType::Input);
  mic.push(0.5f, delivered);
  mic.end();
  send(CaptureControl::stop(start + seconds_time(0.6)));
  ASSERT_TRUE(run().has_value());
  const Stem stem = read_stem();
  ASSERT_EQ(stem.input.size(), frames_of(0.6));
  expect_steady(stem.input, kSettled, delivered - kFilterDelay, expected_sample(0.55f));
  expect_steady(stem.input, delivered + kFilterDelay, stem.input.size(), 0);
}

TEST_F(CaptureMixLoop, a_disconnect_recovery_that_waits_holds_neither_the_mix_nor_the_stop) {
  FakeStream mic = add(DeviceType::Input);
  FakeStream speakers = add(DeviceType::Output);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::thread> elsewhere;
  DisconnectRecovery recovery;
  recovery.refresh_devices = [released](shell::App&) -> std::expected<void, AudioError> {
    released.wait();  // a replacement device that is slow to start
    return {};
  };
  recovery.run_elsewhere = [&](shell::App&, std::function<void()> work) { elsewhere.emplace_back(std::move(work)); };
  ASSERT_TRUE(mic.errors.send(AudioError(AudioErrorKind::DeviceDisconnected, DeviceType::Input, "gone")).has_value());
  mic.end();
  auto loop = std::async(std::launch::async, [&] { return run(recovery); });
  // The mix goes on while the recovery waits...
  speakers.push(0.5f, 4 * kBlock);
  ASSERT_TRUE(test::wait_until([&] { return speakers.ring_empty() && !app.events_named("recording-spectrum").empty(); }));
  // ...and a stop ends the loop without it.
  speakers.end();
  send(CaptureControl::stop());
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(loop.get().has_value());
  EXPECT_EQ(read_stem().output.size(), 4 * kBlock - kFilterDelay);
  release.set_value();
  for (auto& thread : elsewhere) thread.join();
}

TEST_F(CaptureMixLoop, stop_drains_every_stream_before_finalising) {
  FakeStream long_mic = add(DeviceType::Input);
  FakeStream short_mic = add(DeviceType::Input);
  long_mic.push(0.5f, 40 * kBlock);
  short_mic.push(0.5f, 20 * kBlock + 500);
  long_mic.end();
  short_mic.end();
  send(CaptureControl::stop());
  ASSERT_TRUE(run().has_value());

  const Stem stem = read_stem();
  ASSERT_EQ(stem.input.size(), 40 * kBlock - kFilterDelay);
  // Both streams while the short one lasts (to its last frame), then the long one alone.
  const std::size_t short_end = 20 * kBlock + 500;
  expect_steady(stem.input, kSettled, short_end - kFilterDelay, expected_sample(std::tanh(0.55f + 0.55f)));
  expect_steady(stem.input, short_end + kFilterDelay, 40 * kBlock - kFilterDelay, expected_sample(0.55f));
  expect_steady(stem.output, 0, stem.output.size(), 0);

  // One spectrum per mixing cycle, both sides, 24 bands each.
  const auto spectra = app.events_named("recording-spectrum");
  ASSERT_FALSE(spectra.empty());
  EXPECT_EQ(spectra[0].target, std::nullopt);
  EXPECT_EQ(spectra[0].payload.begin().key(), "inputBands");
  EXPECT_EQ(spectra[0].payload["inputBands"].size(), 24u);
  EXPECT_EQ(spectra[0].payload["outputBands"].size(), 24u);
  EXPECT_EQ(spectra[0].payload["outputBands"][0], 0.0);
}

TEST_F(CaptureMixLoop, each_spectrum_shows_the_audio_of_its_own_cycle) {
  FakeStream mic = add(DeviceType::Input);
  mic.push(0.5f, 2 * kBlock);
  auto loop = run_async();
  const auto lowest_band = [&](const auto& event) { return event.payload["inputBands"][0].template get<double>(); };
  ASSERT_TRUE(orvel::test::wait_until([&] { return !app.events_named("recording-spectrum").empty(); }));
  // Silence long enough to leave the resampler's history and the analysed block.
  mic.push(0.0f, 4 * kBlock);
  EXPECT_TRUE(orvel::test::wait_until([&] { return lowest_band(app.events_named("recording-spectrum").back()) == 0.0; }));
  send(CaptureControl::stop());
  mic.end();
  ASSERT_TRUE(loop.get().has_value());
  EXPECT_GT(lowest_band(app.events_named("recording-spectrum").front()), 0.5);
}

TEST_F(CaptureMixLoop, a_side_without_audio_in_a_cycle_keeps_its_meter_until_it_stops_delivering) {
  FakeStream mic = add(DeviceType::Input);
  FakeStream speakers = add(DeviceType::Output);
  const auto band = [&](const char* side) {
    return app.events_named("recording-spectrum").back().payload[side][0].template get<double>();
  };
  auto loop = run_async();
  mic.push(0.5f, kBlock);
  ASSERT_TRUE(orvel::test::wait_until([&] { return mic.ring_empty() && !app.events_named("recording-spectrum").empty(); }));
  // A cycle with the output's audio only: the microphone's meter stays up.
  const std::size_t before = app.events_named("recording-spectrum").size();
  speakers.push(0.5f, kBlock);
  ASSERT_TRUE(orvel::test::wait_until([&] { return app.events_named("recording-spectrum").size() > before; }));
  EXPECT_GT(band("inputBands"), 0.5);
  EXPECT_GT(band("outputBands"), 0.5);
  // The output goes on alone: the microphone's meter falls to nothing.
  EXPECT_TRUE(orvel::test::wait_until([&] {
    speakers.push(0.5f, kBlock);
    return band("inputBands") == 0.0;
  }));
  EXPECT_GT(band("outputBands"), 0.5);
  send(CaptureControl::stop());
  mic.end();
  speakers.end();
  ASSERT_TRUE(loop.get().has_value());
}

TEST_F(CaptureMixLoop, ends_like_stop_when_every_control_sender_is_gone) {
  FakeStream mic = add(DeviceType::Input);
  mic.push(0.5f, 3 * kBlock);
  mic.end();
  control.reset();
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(read_stem().input.size(), 3 * kBlock - kFilterDelay);
}

TEST_F(CaptureMixLoop, pause_keeps_what_came_before_it_drops_the_paused_audio_and_resume_goes_on) {
  FakeStream mic = add(DeviceType::Input);
  // A loopback that delivers only after the resume.
  FakeStream speakers = add(DeviceType::Output);

  mic.push(-0.5f, 10 * kBlock);
  auto loop = run_async();
  auto wait_for_ring = [&] { ASSERT_TRUE(orvel::test::wait_until([&] { return mic.ring_empty(); })); };
  wait_for_ring();  // queued before the pause
  send(CaptureControl::pause(start + frames_time(10 * kBlock)));
  mic.push(0.75f, 10 * kBlock);
  wait_for_ring();  // captured while paused
  send(CaptureControl::resume(start + frames_time(20 * kBlock)));
  mic.push(0.25f, 10 * kBlock);
  speakers.captured_from = mic.captured_from - frames_time(10 * kBlock);
  speakers.push(0.25f, 10 * kBlock);
  send(CaptureControl::stop());
  mic.end();
  speakers.end();
  ASSERT_TRUE(loop.get().has_value());

  // What was queued at the pause, then only what came after the resume; nothing of the paused
  // audio, and the loopback silent until it delivered.
  const Stem stem = read_stem();
  ASSERT_EQ(stem.input.size(), 20 * kBlock - kFilterDelay);
  expect_steady(stem.input, kSettled, 10 * kBlock - kSettled, expected_sample(-0.55f));
  expect_steady(stem.output, 0, 10 * kBlock, 0);
  for (auto v : stem.input) ASSERT_NE(v, expected_sample(0.825f));
  expect_steady(stem.input, 10 * kBlock + kSettled, stem.input.size(), expected_sample(0.275f));
  expect_steady(stem.output, 10 * kBlock + kSettled, stem.output.size(), expected_sample(0.25f));
}

// The stem goes kMixDelay behind the newest capture: no further while the streams deliver, and
// on without a stream that has gone silent for that long.
TEST_F(CaptureMixLoop, the_stem_follows_the_newest_capture_by_the_mix_delay_and_waits_for_no_silent_stream) {
  FakeStream mic = add(DeviceType::Input), speakers = add(DeviceType::Output);
  ramp(mic, 0, 2.5);
  ramp(speakers, 0, 0.2);  // then silent, without ending
  buffer_bytes = 4;        // every frame reaches the file as it is written
  auto loop = run_async();
  wait_for_stem(0.45);
  ASSERT_TRUE(test::wait_until([&] { return mic.ring_empty(); }));
  const auto delay = std::chrono::duration<double>(kMixDelay).count();
  EXPECT_LE(fs::file_size(stem_path), kWavHeaderBytes + 4 * frames_of(2.5 - delay) + 4 * kBlock);
  ramp(mic, 2.5, 2.0);
  wait_for_stem(4.5 - delay - 0.05);
  finish(loop, {&mic, &speakers});
  // The microphone's first run, let out while it waited, and its second go on without a break.
  expect_stretches(read_stem(), {{0, 0, 2.5, 0.0}, {0, 2.5, 4.45, 0.0}, {1, 0, 0.2, 0.0}, {1, 0.2, 4.5, std::nullopt}});
}

TEST_F(CaptureMixLoop, a_stream_error_finalises_the_stem_and_ends_with_that_error) {
  FakeStream mic = add(DeviceType::Input);
  FakeStream speakers = add(DeviceType::Output);
  mic.push(0.5f, 4 * kBlock);
  const AudioError first(AudioErrorKind::StreamProcessingFailure, DeviceType::Input, "ring buffer full");
  ASSERT_TRUE(mic.errors.send(first).has_value());
  ASSERT_TRUE(speakers.errors
                  .send(AudioError(AudioErrorKind::StreamProcessingFailure, DeviceType::Output, "read failed"))
                  .has_value());

  const auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), first);
  EXPECT_EQ(read_stem().input.size(), 0u);  // a valid, finalised WAV
  const auto sent = notices();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].dump(), R"({"message":"input stream error: ring buffer full","level":"error"})");
  EXPECT_EQ(sent[1].dump(), R"({"message":"output stream error: read failed","level":"error"})");
}

TEST_F(CaptureMixLoop, a_disconnect_is_recovered_or_reported_but_never_ends_the_recording) {
  struct Case {
    std::string_view name;
    std::optional<std::string> refresh_failure, reconcile_failure;
    std::optional<std::string> notice;
    int reconciles;
  };
  const Case cases[] = {
      {"recovered", std::nullopt, std::nullopt, std::nullopt, 1},
      {"refresh fails", "no devices", std::nullopt,
       "A recording device disconnected and Orvel could not switch to a replacement automatically: Failed to refresh "
       "audio devices after a disconnection: no devices",
       0},
      {"reconcile fails", std::nullopt, "device busy",
       "A recording device disconnected and Orvel could not switch to a replacement automatically: Failed to switch "
       "recording to a replacement audio device: device busy",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    app.clear_events();
    int reconciles = 0;
    DisconnectRecovery recovery;
    recovery.refresh_devices = [&](shell::App&) -> std::expected<void, AudioError> {
      if (c.refresh_failure) return std::unexpected(AudioError(AudioErrorKind::GetDevicesFailure, *c.refresh_failure));
      return {};
    };
    recovery.reconcile_streams = [&](shell::App&) -> std::expected<void, AudioError> {
      ++reconciles;
      if (c.reconcile_failure) {
        return std::unexpected(AudioError(AudioErrorKind::RecordingStopFailed, *c.reconcile_failure));
      }
      return {};
    };
    FakeStream mic = add(DeviceType::Input);
    FakeStream speakers = add(DeviceType::Output);
    ASSERT_TRUE(mic.errors.send(AudioError(AudioErrorKind::DeviceDisconnected, DeviceType::Input, "gone")).has_value());
    mic.end();
    speakers.push(0.5f, 2 * kBlock);
    speakers.end();
    send(CaptureControl::stop());

    ASSERT_TRUE(run(recovery).has_value());
    EXPECT_EQ(reconciles, c.reconciles);
    EXPECT_EQ(read_stem().output.size(), 2 * kBlock - kFilterDelay);
    const auto sent = notices();
    ASSERT_EQ(sent.size(), c.notice ? 2u : 1u);
    EXPECT_EQ(sent[0].dump(),
              R"({"message":"input device disconnected. Orvel will try to switch to another available device.",)"
              R"("level":"warning"})");
    if (c.notice) {
      EXPECT_EQ(sent[1]["message"], *c.notice);
      EXPECT_EQ(sent[1]["level"], "warning");
    }
  }
}

TEST_F(CaptureMixLoop, reads_the_last_error_of_a_stream_that_ended_within_the_cycle) {
  // The loopback's audio thread fails after this cycle's error check and ends at once (the
  // disconnect recovery of the other stream runs in between): its error must still be seen.
  FakeStream mic = add(DeviceType::Input);
  FakeStream speakers = add(DeviceType::Output);
  ASSERT_TRUE(mic.errors.send(AudioError(AudioErrorKind::DeviceDisconnected, DeviceType::Input, "gone")).has_value());
  mic.end();
  const AudioError ring_full(AudioErrorKind::StreamProcessingFailure, DeviceType::Output, "ring buffer full");
  DisconnectRecovery recovery;
  recovery.refresh_devices = [&](shell::App&) -> std::expected<void, AudioError> {
    EXPECT_TRUE(speakers.errors.send(ring_full).has_value());
    speakers.end();
    return {};
  };
  send(CaptureControl::stop());
  const auto result = run(recovery);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ring_full);
}

TEST_F(CaptureMixLoop, a_failing_stem_write_is_fatal_and_keeps_what_was_written) {
  max_data_bytes = 4 * 1000;  // room for 1000 frames
  FakeStream mic = add(DeviceType::Input);
  mic.push(0.5f, 4 * kBlock);
  mic.end();
  send(CaptureControl::stop());
  const auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, AudioErrorCode::plain(AudioErrorKind::RecordingProcessingFailure));
  EXPECT_EQ(result.error().message,
            "Failed to write input stem samples: WAV data would exceed the format's limit of 4000 bytes");
  EXPECT_EQ(read_stem().input.size(), 1000u);
}

TEST_F(CaptureMixLoop, a_write_refused_at_a_channel_1_sample_names_the_output_stem) {
  // Three samples fill the buffer, so the first write to the file comes with the second frame's
  // channel-1 sample; the file may not grow past its header, so that write fails.
  buffer_bytes = 6;
  struct rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto previous_signal = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit header_only = before;
  header_only.rlim_cur = kWavHeaderBytes;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &header_only), 0);
  FakeStream mic = add(DeviceType::Input);
  mic.push(0.5f, kBlock);
  mic.end();
  send(CaptureControl::stop());
  const auto result = run();
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous_signal);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Failed to write output stem samples: File too large");
}

TEST_F(CaptureMixLoop, an_attachment_without_a_valid_rate_ends_the_loop) {
  FakeStream mic = add(DeviceType::Input);
  auto pair = make(DeviceType::Input, 1, 0);
  attach(std::move(pair.attachment));
  const auto result = run();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, AudioErrorCode::plain(AudioErrorKind::RecordingStartFailed));
  EXPECT_TRUE(result.error().message.starts_with("Failed to create input resampler: ")) << result.error().message;
  EXPECT_EQ(read_stem().input.size(), 0u);  // finalised on release
}

TEST_F(CaptureMixLoop, the_thread_body_signals_a_failure_on_the_recording_error_channel) {
  for (const bool fail : {false, true}) {
    SetUp();
    auto [errors_tx, errors_rx] = core::channel<std::monostate>();
    FakeStream mic = add(DeviceType::Input);
    if (fail) {
      ASSERT_TRUE(mic.errors.send(AudioError(AudioErrorKind::StreamProcessingFailure, "x")).has_value());
    }
    mic.end();
    send(CaptureControl::stop());
    WavWriter::Options options;
    if (buffer_bytes) options.buffer_bytes = *buffer_bytes;
    auto writer = WavWriter::create(stem_path, {2, kRate}, options).value();
    const auto result = capture_thread_main(app, std::move(errors_tx), std::move(control_rx), std::move(writer),
                                            std::move(streams), StemClock{kRate, start}, {});
    EXPECT_EQ(result.has_value(), !fail);
    if (fail) {
      EXPECT_TRUE(errors_rx.try_recv().has_value());
    }
    EXPECT_EQ(errors_rx.try_recv().error(), core::TryRecvError::Disconnected);
  }
}

TEST(SampleQueue, gives_back_what_a_long_stretch_made_it_take) {
  const std::vector<float> minute(60 * kRate, 0.5f);
  const std::vector<float> cycle(kRate / 50, 0.25f);
  // Emptied at once, or drained while a steady stream goes on through it.
  for (const bool emptied : {true, false}) {
    SCOPED_TRACE(emptied ? "emptied" : "drained while in use");
    SampleQueue queue;
    queue.append(minute);
    if (emptied) {
      queue.pop_front(queue.size());
    } else {
      for (int i = 0; i < 10'000 && queue.size() > 2 * cycle.size(); ++i) {
        queue.pop_front(2 * cycle.size());
        queue.append(cycle);
      }
      ASSERT_LE(queue.size(), 2 * cycle.size());
      EXPECT_EQ(queue[queue.size() - 1], 0.25f) << "the order kept";
    }
    queue.append(cycle);
    EXPECT_LT(queue.capacity(), minute.size() / 10);
  }
}

TEST(StemSample, scales_limits_and_truncates_toward_zero) {
  const std::pair<float, std::int16_t> cases[] = {{0.0f, 0},         {1.0f, 32767},     {-1.0f, -32767},
                                                  {1.5f, 32767},     {-1.5f, -32768},   {0.5f, 16383},
                                                  {-0.5f, -16383},   {1e-5f, 0},        {std::nanf(""), 0},
                                                  {INFINITY, 32767}, {-INFINITY, -32768}};
  for (const auto& [value, sample] : cases) EXPECT_EQ(stem_sample(value), sample) << value;
}

}  // namespace
}  // namespace orvel::recording
