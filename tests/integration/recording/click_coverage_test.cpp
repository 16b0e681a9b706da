// Every word is kept: a click track plays into the microphone (and, in one case, the output) from
// before the start to after the stop while every core is busy, and the stem holds every click that
// reached a device from just after the recorder's stream on it joined it to the stop, and is as
// long as the recording. The same holds for speech that begins as the start is sent. With nothing
// playing on the output, its monitor delivers its first data late; the microphone must not wait
// for it.
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "private_pulse.h"
#include "recorder_harness.h"
#include "support/click_track.h"
#include "support/command_output.h"
#include "support/pulse_fixture.h"
#include "support/record_stream_watch.h"
#include "support/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace orvel::recording {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using shell::Json;

// The test's own load: one spinning thread per core, as `stress-ng --cpu $(nproc)` would run.
class BusyCores {
 public:
  BusyCores() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      threads_.emplace_back([this] {
        volatile std::uint64_t spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) spins = spins + 1;
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Whether the reference has heard a click at least `margin` after `instant`.
bool heard_after(const test::ClickReference& reference, Clock::time_point instant, Clock::duration margin) {
  auto clicks = reference.clicks();
  return !clicks.empty() && clicks.rbegin()->second > instant + margin;
}

// The stem is as long as the recording ran up to the stop's instant, to the frame: no shorter than
// the whole milliseconds a status told just before the stop was asked for, no longer than those
// plus the time from asking for that status to the stop's answer.
void expect_recorded_until_the_stop(double length, double elapsed, Clock::duration status_to_stop, std::uint32_t rate) {
  const double frame = 1.0 / rate;
  EXPECT_GE(length, elapsed - frame);
  EXPECT_LE(length, elapsed + 0.001 + test::seconds(status_to_stop) + frame);
}

class ClickCoverage : public ::testing::Test {
 protected:
  void SetUp() override { set_post_processing_launcher([](PostProcessingJob) {}); }
  void TearDown() override { set_post_processing_launcher(nullptr); }
};

// The longest run of clicks in `samples` that follow each other a click interval apart with the next
// pitch. The stem may begin with a click or two its feed had rendered ahead and then nothing for a
// while (see `silent_start`); the run from there to the stop must be as long as the recording.
struct ClickRun {
  std::size_t clicks = 0;
  std::string found;  // every click found, "at s (pitch)", to tell where a run broke
};
ClickRun longest_click_run(const std::vector<float>& samples, std::uint32_t rate) {
  const auto found = test::find_clicks(samples, rate);
  ClickRun longest;
  std::size_t run = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const bool follows = i > 0 && std::fabs(found[i].at - found[i - 1].at - 0.25) < 0.03 &&
                         found[i].pitch == (found[i - 1].pitch + 1) % test::kClickPitches;
    run = follows ? run + 1 : 1;
    longest.clicks = std::max(longest.clicks, run);
    longest.found += fmt::format("{}{:.3f} s ({})", i > 0 ? ", " : "", found[i].at, found[i].pitch);
  }
  return longest;
}

TEST_F(ClickCoverage, every_click_from_the_start_to_the_stop_is_kept_on_a_busy_machine) {
  struct Case {
    const char* name;
    bool output_plays;
    // A reference reader on the microphone tells when each click reached it, but keeps its feed
    // rendering in small steps; without one the feed renders in seconds-long blocks, as an idle
    // device does, and the stem is checked for an unbroken run of clicks as long as the recording.
    bool microphone_read;
    // How much of the stem's start may be silent: a feed rendering in blocks has rendered up to two
    // seconds ahead when the recording's stream comes, and that audio is never sent to it.
    double silent_start;
  };
  const std::vector<Case> cases = {
      {"clicks on the microphone and the output", true, true, 0.0},
      {"clicks on the microphone, output idle", false, true, 0.0},
      {"clicks on a microphone only the recorder reads, output idle", false, false, 2.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PrivatePulse pulse;
    test::FedMicrophone microphone(pulse);
    const auto track = test::click_track(40, test::kTestRate);
    std::optional<test::ClickReference> heard_by_microphone, heard_by_output;
    if (c.microphone_read) heard_by_microphone.emplace("mic");
    if (c.output_plays) heard_by_output.emplace("speakers.monitor");
    test::SoundPlayer into_microphone("mic_feed", track);
    std::optional<test::SoundPlayer> into_output;
    if (c.output_plays) into_output.emplace("speakers", track);
    if (heard_by_microphone) {
      ASSERT_TRUE(test::wait_until([&] { return heard_after(*heard_by_microphone, Clock::now(), -2s); }));
    }

    shell::HeadlessApp app;
    test::prepare_recorder(app);
    BusyCores busy;
    // The recorder's streams hold what their sources captured from just after they joined them, and
    // on a busy machine that takes a while.
    test::RecordStreamWatch streams;
    const auto started = Clock::now();
    ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
    const std::string stem = test::invoke(app, "status_recording").value()["filename"];
    const auto microphone_joined = streams.joined(getpid(), "mic");
    const auto output_joined = streams.joined(getpid(), "speakers.monitor");
    ASSERT_TRUE(microphone_joined && output_joined);
    std::this_thread::sleep_until(started + 6s);
    const auto asked = Clock::now();
    const double elapsed = test::invoke(app, "status_recording").value()["elapsedMs"].get<double>() / 1000;
    const auto stopped = Clock::now();
    ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));
    const auto answered = Clock::now();

    const test::StemAudio wav = test::read_stem_audio(stem);
    ASSERT_GT(wav.rate, 0u);
    const double length = static_cast<double>(wav.channels[0].size()) / wav.rate;
    expect_recorded_until_the_stop(length, elapsed, answered - asked, wav.rate);
    // Where a reference reads the microphone, the stem must hold every click it heard (below): a feed
    // starved by a busy machine breaks the track itself, and the reference hears the break too.
    if (!heard_by_microphone) {
      // From when the recorder's stream came: on a busy machine that can be a second in.
      const double came = std::max(test::seconds(*microphone_joined - started), 0.0);
      const auto run = longest_click_run(wav.channels[0], wav.rate);
      EXPECT_GE(run.clicks, static_cast<std::size_t>((elapsed - c.silent_start - came) / 0.25) - 1)
          << "the stream came " << came << " s after the start; clicks found at " << run.found;
    }
    if (heard_by_microphone) {
      ASSERT_TRUE(test::wait_until([&] { return heard_after(*heard_by_microphone, stopped, 500ms); }));
      const auto kept =
          test::click_coverage(heard_by_microphone->clicks(), wav.channels[0], wav.rate, *microphone_joined, stopped);
      EXPECT_GE(kept.expected.size(), 20u);
      EXPECT_TRUE(kept.missing.empty()) << "microphone: " << kept.describe();
    }
    if (heard_by_output) {
      ASSERT_TRUE(test::wait_until([&] { return heard_after(*heard_by_output, stopped, 500ms); }));
      const auto looped =
          test::click_coverage(heard_by_output->clicks(), wav.channels[1], wav.rate, *output_joined, stopped);
      EXPECT_TRUE(looped.missing.empty()) << "output: " << looped.describe();
    }
  }
}

// A sentence as espeak-ng says it, mono at `rate`.
std::vector<float> spoken(const std::string& sentence, std::uint32_t rate) {
  const auto said = test::run_command("espeak-ng --stdout '" + sentence + "' | sox -t wav - -t raw -e floating-point -b 32 -c 1 -r " +
                                      std::to_string(rate) + " -");
  std::vector<float> samples(said.output.size() / sizeof(float));
  std::memcpy(samples.data(), said.output.data(), samples.size() * sizeof(float));
  return samples;
}

// The loudness (root mean square) of `length` samples from `from`; nothing where there is no signal.
double loudness(const std::vector<float>& samples, std::ptrdiff_t from, std::size_t length) {
  double sum = 0;
  for (auto i = std::max<std::ptrdiff_t>(from, 0); i < from + static_cast<std::ptrdiff_t>(length) && i < std::ssize(samples); ++i) {
    sum += double{samples[static_cast<std::size_t>(i)]} * samples[static_cast<std::size_t>(i)];
  }
  return std::sqrt(sum / static_cast<double>(length));
}

// Where `speech` lies in `file` (file index minus speech index), to the millisecond: the best
// match of their loudness over time.
std::ptrdiff_t offset_in(const std::vector<float>& file, const std::vector<float>& speech, std::uint32_t rate) {
  const std::size_t ms = rate / 1000;
  const auto envelope = [&](const std::vector<float>& samples) {
    std::vector<double> levels(samples.size() / ms);
    for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = loudness(samples, static_cast<std::ptrdiff_t>(i * ms), ms);
    return levels;
  };
  const auto heard = envelope(file), said = envelope(speech);
  const auto file_ms = std::ssize(heard), speech_ms = std::ssize(said);
  std::ptrdiff_t best = 0;
  double best_match = -1;
  for (std::ptrdiff_t lag = -speech_ms; lag < file_ms; ++lag) {
    double match = 0;
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(0, -lag); i < speech_ms && i + lag < file_ms; ++i) {
      match += said[static_cast<std::size_t>(i)] * heard[static_cast<std::size_t>(i + lag)];
    }
    if (match > best_match) best_match = match, best = lag;
  }
  return best * static_cast<std::ptrdiff_t>(ms);
}

TEST_F(ClickCoverage, the_first_word_spoken_at_the_click_is_kept_on_a_busy_machine) {
  // Long enough that a second of it is left after a start the busy server joins late.
  const std::string sentence =
      "Seven purple kites drift over the quiet harbour at dawn, while the fishermen wave from the old stone pier.";
  test::PrivatePulse pulse;
  test::FedMicrophone microphone(pulse);
  // Keeps the feed rendering in small steps, and tells when the speech reached the microphone.
  test::ClickReference heard("mic");
  shell::HeadlessApp app;
  test::prepare_recorder(app);
  BusyCores busy;

  const auto said = spoken(sentence, test::kTestRate);
  test::SoundPlayer into_microphone("mic_feed", said);
  ASSERT_TRUE(test::wait_until([&] { return heard.first_sound().has_value(); }));
  // The recorder's stream holds what its source captured from just after it joined it.
  test::RecordStreamWatch streams;
  const auto sent = Clock::now();
  ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
  const auto joined = streams.joined(getpid(), "mic");
  ASSERT_TRUE(joined);
  const auto speech_began = *heard.first_sound();
  const std::string stem = test::invoke(app, "status_recording").value()["filename"];
  // Stops after the whole sentence reached the microphone.
  const auto said_for = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(said.size()) / test::kTestRate));
  std::this_thread::sleep_until(std::max(sent + 5s, speech_began + said_for + 500ms));
  const auto asked = Clock::now();
  const double elapsed = test::invoke(app, "status_recording").value()["elapsedMs"].get<double>() / 1000;
  ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));
  const auto answered = Clock::now();

  const test::StemAudio wav = test::read_stem_audio(stem);
  ASSERT_GT(wav.rate, 0u);
  expect_recorded_until_the_stop(static_cast<double>(wav.channels[0].size()) / wav.rate, elapsed, answered - asked,
                                 wav.rate);
  const auto speech = spoken(sentence, wav.rate);
  const auto onset = std::find_if(speech.begin(), speech.end(), [](float s) { return std::fabs(s) >= test::kOnsetLevel; });
  ASSERT_NE(onset, speech.end());
  // The speech from just after the recorder's stream joined its source, 20 ms at a time: every
  // stretch of it that is not silence is in the file, about as loud.
  const auto from_speech = std::chrono::duration<double>(*joined - speech_began).count();
  const auto kept_from = (onset - speech.begin()) + static_cast<std::ptrdiff_t>(from_speech * wav.rate);
  const auto offset = offset_in(wav.channels[0], speech, wav.rate);
  const std::size_t frame = wav.rate / 50;
  std::vector<std::ptrdiff_t> missing;
  std::size_t voiced = 0;
  for (auto at = kept_from; at + static_cast<std::ptrdiff_t>(frame) <= std::ssize(speech); at += static_cast<std::ptrdiff_t>(frame)) {
    const double said = loudness(speech, at, frame);
    if (said < 0.02) continue;
    ++voiced;
    if (loudness(wav.channels[0], at + offset, frame) < 0.5 * said) missing.push_back(at);
  }
  EXPECT_GT(voiced, 50u);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << voiced << " stretches of speech missing, the first "
                               << static_cast<double>(missing.empty() ? 0 : missing.front()) / wav.rate
                               << " s into it; the speech begins " << static_cast<double>(offset + (onset - speech.begin())) / wav.rate
                               << " s into the file, judged from " << static_cast<double>(kept_from) / wav.rate
                               << " s into it";
}

}  // namespace
}  // namespace orvel::recording
