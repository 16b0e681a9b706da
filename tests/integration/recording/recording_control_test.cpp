// Recording control end to end: the page's commands through the dispatcher on the headless
// shell, real device streams on the test PulseAudio, real stem and side files.
#include "audio/recording/active_recording.h"
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "audio/recording/recording_file_name.h"
#include "audio/recording/recording_metadata.h"
#include "audio/recording/recording_start.h"
#include "audio/recording/stream_reconciliation.h"
#include "audio/recording/wav_reader.h"
#include "auth/credential_store.h"
#include "fakes/fake_secrets.h"
#include "recorder_harness.h"
#include "support/command_output.h"
#include "support/pulse_fixture.h"
#include "support/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orvel::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;
using Clock = std::chrono::steady_clock;

// ---- devices ------------------------------------------------------------------------------------

// Names of this process's own devices on the shared daemon.
std::string own_device(std::string_view tag) { return fmt::format("ctl{}_{}", getpid(), tag); }

test::PulseModule null_sink(const std::string& name, int rate = 48000) {
  return test::PulseModule("module-null-sink",
                           fmt::format("sink_name={} rate={} sink_properties=device.description={}", name, rate, name));
}

using DeviceKey = std::pair<std::string, DeviceType>;

// Re-reads the device list and selects exactly `keys`; a key the server does not list is added
// to the list, as a device that vanished after the last enumeration.
void select_only(shell::HeadlessApp& app, const std::vector<DeviceKey>& keys) {
  ASSERT_EQ(test::invoke(app, "refresh_audio_devices"), Json(nullptr));
  auto guard = app.try_state<settings::SettingsState>()->lock();
  ASSERT_TRUE(guard);
  auto& data = **guard;
  data.selected_device_ids.clear();
  for (auto& device : data.audio_devices) device.is_selected = false;
  for (const auto& [id, type] : keys) {
    auto listed = std::find_if(data.audio_devices.begin(), data.audio_devices.end(),
                               [&](const AudioDevice& d) { return d.id == id && d.type == type; });
    if (listed == data.audio_devices.end()) {
      AudioDevice gone;
      gone.id = id;
      gone.name = id;
      gone.type = type;
      data.audio_devices.push_back(gone);
      listed = std::prev(data.audio_devices.end());
    }
    listed->is_selected = true;
    data.selected_device_ids.insert(id);
  }
}

std::vector<DeviceKey> running_streams(shell::App& app) {
  std::vector<DeviceKey> keys;
  auto guard = app.try_state<recording::RecordingState>()->lock();
  if (guard && (*guard)->active) {
    for (const auto& stream : (*guard)->active->streams) keys.emplace_back(stream.device_id, stream.device_type);
  }
  return keys;
}

// ---- files --------------------------------------------------------------------------------------

struct Stem {
  WavFormat format;
  std::vector<std::int16_t> samples;  // interleaved, two channels
  std::string error;                  // the reader's, when the file did not read to its end

  std::size_t frames() const { return samples.size() / 2; }
  double seconds() const { return static_cast<double>(frames()) / format.sample_rate; }
  // One channel as floats, from frame `from` (negative: counted from the end).
  std::vector<float> channel(int index, std::ptrdiff_t from = 0) const {
    std::vector<float> out;
    std::size_t first = from >= 0 ? static_cast<std::size_t>(from) : frames() - std::min(frames(), std::size_t(-from));
    for (std::size_t f = first; f < frames(); ++f) out.push_back(samples[2 * f + index] / 32768.0f);
    return out;
  }
};

Stem read_stem(const fs::path& path) {
  Stem stem;
  auto reader = WavReader::open(path);
  if (!reader) {
    stem.error = reader.error();
    return stem;
  }
  stem.format = reader->format();
  stem.samples.reserve(reader->total_samples());
  for (;;) {
    auto sample = reader->read_sample();
    if (!sample) {
      stem.error = sample.error();
      break;
    }
    if (!*sample) break;
    stem.samples.push_back(**sample);
  }
  return stem;
}

// The name a start takes when no file holds it: the stored user's, at the second the recording
// clock reads now.
std::string free_stem_name() {
  std::optional<RecordingUser> user;
  if (auto text = auth::read_secret(auth::kUserEntry); text && *text) {
    if (auto parsed = auth::deserialize_user(**text)) user = RecordingUser{parsed->name, parsed->email};
  }
  return recording_file_stem(user, read_clock());
}

// ---- the recorder -------------------------------------------------------------------------------

// Post-processing jobs handed over by stops, each with what the busy check saw at that moment.
struct HandOver {
  PostProcessingJob job;
  bool marked_processing = false;
  std::optional<RecordingMetadata> side_file;
};

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::pulse_available());
    set_post_processing_launcher([this](PostProcessingJob job) {
      HandOver handed{job, false, test::read_side_file(job.stem)};
      if (auto guard = job.app->try_state<recording::RecordingProcessingState>()->lock()) {
        handed.marked_processing = (*guard)->stems.contains(job.stem);
      }
      std::lock_guard lock(mutex_);
      hand_overs_.push_back(std::move(handed));
    });
  }
  void TearDown() override {
    set_post_processing_launcher(nullptr);
    set_recording_clock(nullptr);
  }

  std::vector<HandOver> hand_overs() {
    std::lock_guard lock(mutex_);
    return hand_overs_;
  }

 private:
  std::mutex mutex_;
  std::vector<HandOver> hand_overs_;
};

Json status(shell::HeadlessApp& app) {
  auto answer = test::invoke(app, "status_recording");
  return answer ? *answer : Json("status failed: " + answer.error().dump());
}

std::vector<Json> statuses(const shell::HeadlessApp& app) {
  std::vector<Json> payloads;
  for (const auto& event : app.events_named("recording-status")) payloads.push_back(event.payload);
  return payloads;
}

Json audio_error(AudioErrorKind kind, std::string message, std::optional<DeviceType> type = std::nullopt) {
  return type ? Json(AudioError(kind, *type, std::move(message)).to_json())
              : Json(AudioError(kind, std::move(message)).to_json());
}

Json error_code(AudioErrorKind kind) { return audio_error(kind, "")["code"]; }

using test::wait_until;

// The milliseconds that passed since `since`.
double ms_since(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// Whether the stem as written so far ends with `seconds` of audio in which `channel` carries the
// tone `frequency` (the file trails the capture by up to a second, its buffer).
bool stem_ends_with_tone(const std::string& stem, int channel, double frequency, double seconds = 0.5) {
  const Stem so_far = read_stem(test::recordings_dir() / (stem + ".wav"));
  const auto frames = static_cast<std::ptrdiff_t>(seconds * so_far.format.sample_rate);
  return frames > 0 && so_far.frames() > static_cast<std::size_t>(frames) &&
         test::tone_amplitude(so_far.channel(channel, -frames), frequency) > 0.2;
}

// Threads of this process that are ours: GLib's bus and worker threads come and stay on their own.
std::size_t own_threads() {
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("gdbus") || name.starts_with("gmain") || name.starts_with("pool-") ||
        name.starts_with("dconf")) {
      continue;
    }
    ++count;
  }
  return count;
}

// The longest run of frames, between the first and the last loud one, in which the channel stays
// near silence: a gap in the capture.
double longest_gap_ms(const std::vector<float>& channel, std::uint32_t rate) {
  std::size_t first = channel.size(), last = 0;
  for (std::size_t i = 0; i < channel.size(); ++i) {
    if (std::abs(channel[i]) > 0.2f) {
      first = std::min(first, i);
      last = i;
    }
  }
  std::size_t longest = 0, run = 0;
  for (std::size_t i = first; i <= last && i < channel.size(); ++i) {
    run = std::abs(channel[i]) < 0.03f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return 1000.0 * static_cast<double>(longest) / rate;
}

// Where one tone hands over to another, in 10 ms windows: the last window that holds the old tone
// and the first that holds the new one.
struct ToneHandover {
  std::optional<std::size_t> last_old, first_new;
};
ToneHandover tone_handover(const std::vector<float>& channel, std::uint32_t rate, double old_hz, double new_hz) {
  const std::size_t window_frames = rate / 100;
  ToneHandover handover;
  for (std::size_t w = 0; (w + 1) * window_frames <= channel.size(); ++w) {
    const std::vector<float> window(channel.begin() + static_cast<std::ptrdiff_t>(w * window_frames),
                                    channel.begin() + static_cast<std::ptrdiff_t>((w + 1) * window_frames));
    if (test::tone_amplitude(window, old_hz, rate) > 0.1) handover.last_old = w;
    if (!handover.first_new && test::tone_amplitude(window, new_hz, rate) > 0.1) handover.first_new = w;
  }
  return handover;
}

// ---- tests --------------------------------------------------------------------------------------

TEST_F(Recorder, start_pause_resume_stop_writes_the_stem_and_hands_it_to_post_processing) {
  const std::string mic = own_device("mic"), out = own_device("out");
  test::SineSource mic_module(mic, 440, 32000);
  auto out_module = null_sink(out);
  test::TonePlayer tone(out, 1000);
  shell::HeadlessApp app;
  test::prepare_recorder(app);
  select_only(app, {{mic, DeviceType::Input}, {out, DeviceType::Output}});

  // When the stop announces "stopped", the recording has left recording::RecordingState but its stem must
  // still be busy for the library.
  std::optional<bool> busy_when_idle;
  app.listen("recording-status", [&](std::string_view payload) {
    if (Json::parse(payload)["status"] != "stopped") return;
    auto processing = app.try_state<recording::RecordingProcessingState>()->lock();
    auto recording = app.try_state<recording::RecordingState>()->lock();
    if (processing && recording && !(*recording)->active) busy_when_idle = !(*processing)->stems.empty();
  });

  const auto before_start = Clock::now();
  ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
  const Json started = status(app);
  ASSERT_EQ(started["status"], "recording");
  const std::string stem = started["filename"];
  auto side = test::read_side_file(stem);
  ASSERT_TRUE(side);
  EXPECT_TRUE(side->temporary);
  EXPECT_EQ(side->schema_version, 1u);

  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(test::invoke(app, "pause_recording"), Json(nullptr));
  const double until_paused = ms_since(before_start);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(test::invoke(app, "resume_recording"), Json(nullptr));
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));

  const auto events = statuses(app);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (Json{{"status", "recording"}, {"elapsedMs", 0}, {"filename", stem}}));
  EXPECT_EQ(events[1]["status"], "paused");
  EXPECT_EQ(events[2]["status"], "recording");
  EXPECT_EQ(events[1]["elapsedMs"], events[2]["elapsedMs"]);
  // The time slept while recording, at most the time that passed around it.
  EXPECT_GE(events[1]["elapsedMs"].get<double>(), 1500);
  EXPECT_LE(events[1]["elapsedMs"].get<double>(), until_paused);
  EXPECT_EQ(events[1]["filename"], stem);
  EXPECT_EQ(events[2]["filename"], stem);
  EXPECT_EQ(events[3], (Json{{"status", "stopped"}, {"elapsedMs", 0}, {"filename", nullptr}}));
  EXPECT_EQ(busy_when_idle, std::optional(true));
  EXPECT_EQ(status(app), events[3]);

  const auto handed = hand_overs();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].job.stem, stem);
  EXPECT_EQ(handed[0].job.recordings_folder, test::recordings_dir());
  EXPECT_EQ(handed[0].job.wav_path, test::recordings_dir() / (stem + ".wav"));
  EXPECT_EQ(handed[0].job.output_format, OutputFormat::Opus);
  EXPECT_TRUE(handed[0].marked_processing);
  ASSERT_TRUE(handed[0].side_file);
  EXPECT_TRUE(handed[0].side_file->temporary);

  // The rate of the faster device; the microphone on the left, what played on the right.
  const Stem wav = read_stem(test::recordings_dir() / (stem + ".wav"));
  ASSERT_EQ(wav.error, "");
  EXPECT_EQ(wav.format.channels, 2u);
  EXPECT_EQ(wav.format.sample_rate, 48000u);
  ASSERT_GT(wav.seconds(), 0.5);
  // A sine source delivers in large blocks, so its tone is looked for in the whole file; the
  // player's tone after its first second, which its deep buffer may hold back, through most of it
  // (its phase jumps at the pause's join).
  const auto microphone = wav.channel(0), loopback = wav.channel(1, 48000);
  EXPECT_GT(test::tone_amplitude(microphone, 440), 10 * test::tone_amplitude(microphone, 1000));
  EXPECT_GT(test::steady_tone_amplitude(loopback, 1000), 0.1);
  EXPECT_LT(test::tone_amplitude(loopback, 440), 0.01);
}

TEST_F(Recorder, a_recording_is_named_after_the_signed_in_user_and_offline_otherwise) {
  auto secrets = std::make_shared<test::FakeSecrets>();
  auth::use_secret_backend(secrets);
  shell::HeadlessApp app;
  test::prepare_recorder(app);
  select_only(app, {{"mic", DeviceType::Input}});
  const test::Item user_entry{std::string(auth::kCredentialService), std::string(auth::kUserEntry)};
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> cases = {
      {R"({"id":"auth0|1","name":"Ada Lovelace","email":"ada@example.com","picture":"","roles":[],"emailVerified":true})",
       "Ada Lovelace - ", "ada@example.com"},
      {std::nullopt, "offline - ", "offline"},
  };
  for (const auto& [user, prefix, author] : cases) {
    if (user) secrets->items[user_entry] = *user;
    else secrets->items.erase(user_entry);
    ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
    const std::string stem = status(app)["filename"];
    EXPECT_TRUE(stem.starts_with(prefix)) << stem;
    auto side = test::read_side_file(stem);
    ASSERT_TRUE(side);
    EXPECT_EQ(side->recorded_by, author);
    ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));
  }
}

TEST_F(Recorder, commands_while_idle_answer_as_the_interface_expects) {
  shell::HeadlessApp app;
  test::prepare_recorder(app);
  EXPECT_EQ(status(app).dump(), R"({"status":"stopped","elapsedMs":0,"filename":null})");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"pause_recording", "No recording in progress"},
      {"resume_recording", "No recording in progress"},
      {"stop_recording", "No recording in progress"},
  };
  for (const auto& [command, message] : refused) {
    SCOPED_TRACE(command);
    EXPECT_EQ(test::invoke(app, command), std::unexpected(audio_error(AudioErrorKind::RecordingStopFailed, message)));
  }
  // A refused stop still announces the idle state; nothing is handed to post-processing.
  EXPECT_EQ(statuses(app), std::vector<Json>({{{"status", "stopped"}, {"elapsedMs", 0}, {"filename", nullptr}}}));
  EXPECT_TRUE(hand_overs().empty());
  EXPECT_EQ(test::invoke(app, "reconcile_active_recording_devices"), Json(nullptr));
}

TEST_F(Recorder, paused_time_is_neither_counted_nor_recorded) {
  shell::HeadlessApp app;
  test::prepare_recorder(app);
  select_only(app, {{"mic", DeviceType::Input}});
  const auto before_start = Clock::now();
  ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(test::invoke(app, "pause_recording"), Json(nullptr));
  const double until_paused = ms_since(before_start);
  EXPECT_EQ(test::invoke(app, "pause_recording"),
            std::unexpected(audio_error(AudioErrorKind::RecordingStopFailed, "Recording is not currently active")));
  const Json paused = status(app);
  EXPECT_EQ(paused["status"], "paused");
  const double paused_ms = paused["elapsedMs"].get<double>();
  EXPECT_GE(paused_ms, 3000);
  EXPECT_LE(paused_ms, until_paused);
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(status(app), paused);
  const auto before_resume = Clock::now();
  ASSERT_EQ(test::invoke(app, "resume_recording"), Json(nullptr));
  EXPECT_EQ(test::invoke(app, "resume_recording"),
            std::unexpected(audio_error(AudioErrorKind::RecordingStopFailed, "Recording is not currently paused")));
  std::this_thread::sleep_for(2s);
  const Json resumed = status(app);
  const double since_resume = ms_since(before_resume);
  EXPECT_EQ(resumed["status"], "recording");
  EXPECT_GE(resumed["elapsedMs"].get<double>(), paused_ms + 2000);
  EXPECT_LE(resumed["elapsedMs"].get<double>(), paused_ms + 1 + since_resume);  // whole milliseconds
  ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));

  // The file holds what was recorded (less what the server delays at the start, plus what the
  // stop drains), never the 5 s of the pause.
  const Stem wav = read_stem(test::recordings_dir() / (resumed["filename"].get<std::string>() + ".wav"));
  ASSERT_EQ(wav.error, "");
  EXPECT_GT(wav.seconds(), 1.0);
  EXPECT_LT(wav.seconds(), resumed["elapsedMs"].get<double>() / 1000 + 2.0);
}

// A failed start: nothing of it may stay behind.
struct FailedStart {
  std::string name;
  std::function<void(shell::HeadlessApp&)> arrange;
  std::function<void(const Json& error)> check_error;
};

// Fails every "recording" announcement to main, as a window that cannot take the event would.
class RefusingApp : public shell::HeadlessApp {
 public:
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           const Json& payload) override {
    if (event == "recording-status" && payload.value("status", "") == "recording") {
      return std::unexpected(std::string("the page is gone"));
    }
    return HeadlessApp::emit_to(label, event, payload);
  }
};

void expect_clean_failed_start(shell::HeadlessApp& app, const FailedStart& failure,
                               const std::set<std::string>& files_before) {
  SCOPED_TRACE(failure.name);
  app.runtime();  // the shell's pools, started once for good
  app.blocking_pool();
  const std::size_t threads_before = own_threads();
  app.clear_events();

  auto answer = test::invoke(app, "start_recording");
  ASSERT_FALSE(answer);
  failure.check_error(answer.error());

  EXPECT_TRUE(wait_until([&] { return own_threads() <= threads_before; }))
      << own_threads() << " threads, " << threads_before << " before";
  EXPECT_EQ(test::recording_files(), files_before);
  EXPECT_EQ(status(app), (Json{{"status", "stopped"}, {"elapsedMs", 0}, {"filename", nullptr}}));
  EXPECT_EQ(statuses(app), std::vector<Json>({{{"status", "stopped"}, {"elapsedMs", 0}, {"filename", nullptr}}}));
  EXPECT_TRUE(app.events_named("send-error").empty());
  auto processing = app.try_state<recording::RecordingProcessingState>()->lock();
  ASSERT_TRUE(processing);
  EXPECT_TRUE((*processing)->stems.empty());
}

TEST_F(Recorder, a_failed_start_leaves_no_thread_no_file_and_an_idle_state) {
  const auto stopped_clock = std::chrono::system_clock::now();
  set_recording_clock([stopped_clock] { return stopped_clock; });
  const std::string out = own_device("out");
  auto out_module = null_sink(out);
  const std::vector<FailedStart> failures = {
      {"nothing selected", [](shell::HeadlessApp& app) { select_only(app, {}); },
       [](const Json& error) {
         EXPECT_EQ(error, audio_error(AudioErrorKind::RecordingStartFailed, "No audio devices selected"));
       }},
      {"the third device is gone",
       [&](shell::HeadlessApp& app) {
         select_only(app, {{"mic", DeviceType::Input}, {out, DeviceType::Output}, {own_device("gone"), DeviceType::Input}});
       },
       [](const Json& error) {
         EXPECT_EQ(error, audio_error(AudioErrorKind::StreamCreationFailed,
                                      "Failed to create audio stream, was the device unplugged?", DeviceType::Input));
       }},
      {"the side file's name is a folder",
       [](shell::HeadlessApp& app) {
         select_only(app, {{"mic", DeviceType::Input}});
         // The name the start will pick.
         fs::create_directories(recording_metadata_path(test::recordings_dir(), free_stem_name()));
       },
       [](const Json& error) {
         EXPECT_EQ(error["code"], error_code(AudioErrorKind::RecordingStartFailed));
         EXPECT_TRUE(error["message"].get<std::string>().starts_with("Failed to write recording metadata '"))
             << error.dump();
       }},
  };
  for (const auto& failure : failures) {
    shell::HeadlessApp app;
    test::prepare_recorder(app);
    failure.arrange(app);
    expect_clean_failed_start(app, failure, test::recording_files());
  }

  fs::remove_all(test::recordings_dir());
  RefusingApp refusing;
  test::prepare_recorder(refusing);
  select_only(refusing, {{"mic", DeviceType::Input}, {out, DeviceType::Output}});
  expect_clean_failed_start(refusing,
                            {"the recording announcement fails", nullptr,
                             [](const Json& error) {
                               EXPECT_EQ(error, audio_error(AudioErrorKind::RecordingStopFailed,
                                                            "Failed to emit recording state change: the page is gone"));
                             }},
                            test::recording_files());
  EXPECT_TRUE(hand_overs().empty());
}

TEST_F(Recorder, a_second_start_leaves_the_running_recording_alone) {
  const std::string mic = own_device("mic");
  test::SineSource mic_module(mic, 440);
  shell::HeadlessApp app;
  test::prepare_recorder(app);
  select_only(app, {{mic, DeviceType::Input}});
  ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
  const Json running = status(app);
  const auto files = test::recording_files();
  const auto events = statuses(app);

  EXPECT_EQ(test::invoke(app, "start_recording"),
            std::unexpected(audio_error(AudioErrorKind::RecordingStartFailed, "Recording already in progress")));
  select_only(app, {});
  EXPECT_EQ(test::invoke(app, "start_recording"),
            std::unexpected(audio_error(AudioErrorKind::RecordingStartFailed, "No audio devices selected")));
  EXPECT_EQ(statuses(app), events);
  EXPECT_TRUE(app.events_named("send-error").empty());
  EXPECT_EQ(test::recording_files(), files);
  EXPECT_EQ(status(app)["filename"], running["filename"]);
  EXPECT_EQ(status(app)["status"], "recording");
  EXPECT_EQ(running_streams(app), (std::vector<DeviceKey>{{mic, DeviceType::Input}}));

  const std::string stem = running["filename"];
  ASSERT_TRUE(wait_until([&] { return read_stem(test::recordings_dir() / (stem + ".wav")).seconds() > 0.2; }));
  ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));
  const Stem wav = read_stem(test::recordings_dir() / (stem + ".wav"));
  EXPECT_EQ(wav.error, "");
  EXPECT_GT(wav.seconds(), 0.2);
}

TEST_F(Recorder, two_starts_within_one_second_leave_two_complete_recordings) {
  const std::string mic = own_device("mic");
  test::SineSource mic_module(mic, 440);
  shell::HeadlessApp app;
  test::prepare_recorder(app);
  select_only(app, {{mic, DeviceType::Input}});
  // Both starts read the same second of the clock, which names the files.
  const auto stopped_clock = std::chrono::system_clock::now();
  set_recording_clock([stopped_clock] { return stopped_clock; });
  std::vector<std::string> stems;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
    stems.push_back(status(app)["filename"].get<std::string>());
    ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));
  }
  // The second takes the next number. An earlier test's recording from the same second may hold
  // the plain name, so the first may carry a number already.
  const std::string base = free_stem_name();
  const auto numbered = [&](int n) { return n == 1 ? base : fmt::format("{} ({})", base, n); };
  int first = 1;
  while (first < 100 && numbered(first) != stems[0]) ++first;
  ASSERT_EQ(stems[0], numbered(first));
  EXPECT_EQ(stems[1], numbered(first + 1));
  const auto handed = hand_overs();
  ASSERT_EQ(handed.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(stems[i]);
    EXPECT_EQ(handed[i].job.stem, stems[i]);
    const Stem wav = read_stem(test::recordings_dir() / (stems[i] + ".wav"));
    EXPECT_EQ(wav.error, "");
    EXPECT_EQ(wav.format.channels, 2u);
    auto side = test::read_side_file(stems[i]);
    ASSERT_TRUE(side);
    EXPECT_TRUE(side->temporary);
  }
}

TEST_F(Recorder, swapping_the_recorded_output_leaves_no_gap_in_the_loopback_channel) {
  const std::string first = own_device("first"), second = own_device("second");
  auto first_module = null_sink(first);
  auto second_module = null_sink(second);
  test::TonePlayer first_tone(first, 1000);
  test::TonePlayer second_tone(second, 1500);
  shell::HeadlessApp app;
  test::prepare_recorder(app);
  select_only(app, {{"mic", DeviceType::Input}, {first, DeviceType::Output}});
  ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
  const std::string stem = status(app)["filename"];
  // Swap once the first output's tone is in the stem.
  ASSERT_TRUE(wait_until([&] { return stem_ends_with_tone(stem, 1, 1000, 0.25); }));

  // What the interface does after the user picks another output.
  ASSERT_EQ(test::invoke(app, "set_selected_device", {{"deviceId", second}, {"deviceType", "output"}}), Json(nullptr));
  ASSERT_EQ(test::invoke(app, "reconcile_active_recording_devices"), Json(nullptr));
  EXPECT_EQ(running_streams(app), (std::vector<DeviceKey>{{"mic", DeviceType::Input}, {second, DeviceType::Output}}));
  // Stop once the stem's last second holds the second output's tone alone.
  std::size_t swapped_by = 0;  // the stem's frames then
  ASSERT_TRUE(wait_until([&] {
    const Stem so_far = read_stem(test::recordings_dir() / (stem + ".wav"));
    if (so_far.frames() < 48000) return false;
    const auto last = so_far.channel(1, -48000);
    swapped_by = so_far.frames();
    return test::tone_amplitude(last, 1500) > 0.2 && test::tone_amplitude(last, 1000) < 0.02;
  }));
  ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));

  const Stem wav = read_stem(test::recordings_dir() / (stem + ".wav"));
  ASSERT_EQ(wav.error, "");
  const auto loopback = wav.channel(1);
  // The old output's tone goes on until the new one's has begun: they meet, or overlap, however
  // long the new stream took to start.
  const auto swap = tone_handover(loopback, wav.format.sample_rate, 1000, 1500);
  ASSERT_TRUE(swap.last_old && swap.first_new) << "no tone before or after the swap";
  EXPECT_LE(*swap.first_new, *swap.last_old + 1)
      << "the first output's tone ends " << *swap.last_old * 10 << " ms into the stem, the second's begins "
      << *swap.first_new * 10 << " ms in";
  RecordProperty("loopback_gap_ms", std::to_string(longest_gap_ms(loopback, wav.format.sample_rate)));
  // The finished file holds the same second: the stem is written behind the audio, so what the
  // stop added after it is audio no check has seen yet (a tone player starved by a busy machine).
  ASSERT_GE(wav.frames(), swapped_by);
  auto after = wav.channel(1, static_cast<std::ptrdiff_t>(swapped_by) - 48000);
  after.resize(48000);
  EXPECT_GT(test::tone_amplitude(after, 1500), 0.2);
  EXPECT_LT(test::tone_amplitude(after, 1000), 0.02);
  EXPECT_TRUE(app.events_named("send-error").empty());
}

TEST_F(Recorder, overlapping_reconciliations_attach_a_new_device_once) {
  const std::string out = own_device("out");
  auto out_module = null_sink(out);
  shell::HeadlessApp app;
  test::prepare_recorder(app);
  select_only(app, {{"mic", DeviceType::Input}});
  ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
  select_only(app, {{"mic", DeviceType::Input}, {out, DeviceType::Output}});

  // The command and the capture/mix thread's own reconciliation after a disconnect, at once.
  auto app_state = app.try_state<settings::SettingsState>();
  auto rec_state = app.try_state<recording::RecordingState>();
  std::vector<std::thread> callers;
  std::vector<std::expected<void, AudioError>> results(4);
  for (std::size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back([&, i] { results[i] = reconcile_recording_streams(app, *app_state, *rec_state); });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& result : results) EXPECT_TRUE(result) << result.error().debug();
  EXPECT_EQ(running_streams(app), (std::vector<DeviceKey>{{"mic", DeviceType::Input}, {out, DeviceType::Output}}));
  ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));
}

TEST_F(Recorder, a_recorded_microphone_that_vanishes_is_replaced_by_the_default_one) {
  const std::string own_mic = own_device("mic");
  test::SineSource mic_module(own_mic, 660);
  shell::HeadlessApp app;
  test::prepare_recorder(app);
  select_only(app, {{own_mic, DeviceType::Input}});
  ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
  const std::string stem = status(app)["filename"];
  ASSERT_TRUE(wait_until([&] { return stem_ends_with_tone(stem, 0, 660, 0.25); }));

  mic_module.unload();
  const Json warning = {{"message", "input device disconnected. Orvel will try to switch to another available device."},
                        {"level", "warning"}};
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& event : app.events_named("send-error")) {
          if (event.payload == warning) return true;
        }
        return false;
      }));
  // The selection falls back to the defaults, the microphone "mic" among them.
  auto switched = [&] {
    const auto streams = running_streams(app);
    return std::ranges::count(streams, DeviceKey{"mic", DeviceType::Input}) == 1 &&
           std::ranges::count(streams, DeviceKey{own_mic, DeviceType::Input}) == 0;
  };
  EXPECT_TRUE(wait_until(switched)) << running_streams(app).size() << " streams";
  // The default microphone's tone alone reaches the stem.
  EXPECT_TRUE(wait_until([&] {
    const Stem so_far = read_stem(test::recordings_dir() / (stem + ".wav"));
    if (so_far.frames() < 24000) return false;
    const auto end = so_far.channel(0, -24000);
    return test::tone_amplitude(end, 440) > 10 * test::tone_amplitude(end, 660);
  }));
  EXPECT_EQ(status(app)["status"], "recording");
  ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));
  for (const auto& event : app.events_named("send-error")) EXPECT_EQ(event.payload, warning);

  const Stem wav = read_stem(test::recordings_dir() / (stem + ".wav"));
  ASSERT_EQ(wav.error, "");
  const auto end = wav.channel(0, -24000);
  EXPECT_GT(test::tone_amplitude(wav.channel(0), 660), 0.01);
  EXPECT_GT(test::tone_amplitude(end, 440), 10 * test::tone_amplitude(end, 660));
}

TEST_F(Recorder, a_killed_recorder_leaves_a_readable_stem_and_a_temporary_side_file) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    execl(RECORDING_PROBE, RECORDING_PROBE, "until-killed", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  // Whatever fails below, the probe does not outlive the test.
  std::shared_ptr<void> reaper(nullptr, [child](void*) {
    if (kill(child, SIGKILL) == 0) waitpid(child, nullptr, 0);
  });
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  ASSERT_TRUE(line.starts_with("recording ")) << line;
  const std::string stem = line.substr(10);
  const fs::path wav_path = test::recordings_dir() / (stem + ".wav");
  // What the header claimed while the recorder ran stays claimed, and readable, after it is killed
  // in the middle of later writes. (The file's size alone can show a write still under way.)
  auto written = [&] {
    std::error_code ignored;
    const auto size = fs::file_size(wav_path, ignored);
    return size > kWavHeaderBytes ? size - kWavHeaderBytes : 0;
  };
  auto claimed = [&] {
    std::ifstream file(wav_path, std::ios::binary);
    unsigned char size[4] = {};
    file.seekg(kWavHeaderBytes - 4);
    if (!file.read(reinterpret_cast<char*>(size), 4)) return std::uint64_t{0};
    return std::uint64_t{size[0]} | std::uint64_t{size[1]} << 8 | std::uint64_t{size[2]} << 16 |
           std::uint64_t{size[3]} << 24;
  };
  ASSERT_TRUE(wait_until([&] { return claimed() > 0; }));
  const auto written_before = claimed();
  ASSERT_TRUE(wait_until([&] { return written() > written_before; }));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFSIGNALED(wstatus));

  const Stem wav = read_stem(wav_path);
  EXPECT_EQ(wav.error, "");
  EXPECT_EQ(wav.format.channels, 2u);
  EXPECT_GE(wav.samples.size() * 2, written_before);
  auto side = test::read_side_file(stem);
  ASSERT_TRUE(side);
  EXPECT_TRUE(side->temporary);
  // An independent reader agrees, and decodes the whole data chunk without complaint.
  EXPECT_EQ(test::run_command("sox -V1 '" + wav_path.string() + "' -n stat 2>&1 | grep -ci 'warn\\|fail'").output,
            "0\n");
  EXPECT_NEAR(std::stod("0" + test::run_command("soxi -D '" + wav_path.string() + "'").output), wav.seconds(), 0.001);
}

// The amplitude of the tone in the 100 ms window where it is loudest.
double loudest_window(const std::vector<float>& samples, double frequency_hz) {
  const std::size_t window = test::kTestRate / 10;
  double loudest = 0;
  for (std::size_t at = 0; at + window <= samples.size(); at += window)
    loudest = std::max(loudest, test::tone_amplitude({samples.begin() + at, samples.begin() + at + window}, frequency_hz));
  return loudest;
}

// A recorder of its own microphone, a 440 Hz tone, and its own silent output, both selected.
struct ToneRecorder {
  std::string mic = own_device("mic"), out = own_device("out");
  test::SineSource mic_module{mic, 440};
  test::PulseModule out_module = null_sink(out);
  shell::HeadlessApp app;
  ToneRecorder() {
    test::prepare_recorder(app);
    select_only(app, {{mic, DeviceType::Input}, {out, DeviceType::Output}});
  }
};

// The disk under the Recordings folder fills up: a small tmpfs mounted over it where the test
// may mount one, otherwise a file-size limit (with SIGXFSZ ignored, so a write fails instead).
class FullDisk {
 public:
  // Room for about `seconds` of a 48 kHz two-channel stem.
  explicit FullDisk(const fs::path& folder, double seconds) : folder_(folder) {
    const auto room = static_cast<std::uint64_t>(seconds * 48000 * 4);
    fs::create_directories(folder_);
    const std::string options = fmt::format("size={}", room + 64 * 1024);  // + the side file and inodes
    if (mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
      // Leave `room` free: the rest is taken by a filler removed when space comes back.
      std::ofstream filler(folder_ / ".filler", std::ios::binary);
      filler << std::string(64 * 1024 - 8192, '\0');
      return;
    }
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = room;
    std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Takes all the space left, as another program writing to the same disk would: piece by piece,
  // down to a page, as the recorder goes on taking room meanwhile.
  void fill_from_elsewhere() {
    const int fd = open((folder_ / ".elsewhere").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    off_t end = 0;
    for (off_t piece = 1 << 20; piece >= 4096; piece /= 2) {
      while (fallocate(fd, 0, end, piece) == 0) end += piece;
      EXPECT_EQ(errno, ENOSPC);
    }
    close(fd);
  }
  void free_space() {
    if (mounted_) {
      fs::remove(folder_ / ".filler");
      fs::remove(folder_ / ".elsewhere");
      const auto options = fmt::format("size={}", 64 * 1024 * 1024);
      mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str());
    } else {
      setrlimit(RLIMIT_FSIZE, &saved_);
    }
  }
  ~FullDisk() {
    free_space();
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
  rlimit saved_{};
};

TEST_F(Recorder, a_full_disk_stops_the_recording_with_an_error_and_the_next_one_records) {
  ToneRecorder recorder;
  shell::HeadlessApp& app = recorder.app;
  // Two seconds past the room the recording keeps in reserve.
  FullDisk disk(test::recordings_dir(), kStemReserveSeconds + 2.0);

  ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
  const std::string stem = status(app)["filename"];
  // The recording stops by itself once the disk runs short of room, and the page is told why.
  ASSERT_TRUE(wait_until([&] { return statuses(app).size() >= 2; })) << (disk.mounted() ? "tmpfs" : "rlimit");
  EXPECT_EQ(statuses(app).back()["status"], "stopped");
  // One notice, the cause in words: the streams that ended with the failed thread add nothing.
  const auto notices = app.events_named("send-error");
  ASSERT_EQ(notices.size(), 1u) << notices.back().payload.dump();
  const std::string message = notices[0].payload["message"];
  if (disk.mounted()) {
    EXPECT_TRUE(message.starts_with("The disk is full")) << message;
  } else {
    EXPECT_TRUE(message.starts_with("Failed to write")) << message;
    EXPECT_TRUE(message.ends_with("File too large")) << message;
  }
  EXPECT_EQ(notices[0].payload["level"], "error");
  EXPECT_TRUE(hand_overs().empty());
  EXPECT_EQ(status(app)["status"], "stopped");

  // What reached the disk reads back to the header's end: whole frames, nothing cut short.
  const fs::path wav_path = test::recordings_dir() / (stem + ".wav");
  const Stem wav = read_stem(wav_path);
  EXPECT_EQ(wav.error, "");
  EXPECT_EQ(wav.format.channels, 2u);
  EXPECT_GT(wav.seconds(), 0.5);
  EXPECT_LE(kWavHeaderBytes + wav.samples.size() * 2, fs::file_size(wav_path));
  // The microphone's side is in it. On a busy machine that side may reach the mix late, and the
  // disk can fill before the late part is written, so the tone is looked for in 100 ms windows.
  EXPECT_GT(loudest_window(wav.channel(0), 440), 0.1);
  auto side = test::read_side_file(stem);
  ASSERT_TRUE(side);
  EXPECT_TRUE(side->temporary);

  // Space is back: the same program records again.
  disk.free_space();
  app.clear_events();
  ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
  const std::string second = status(app)["filename"];
  EXPECT_NE(second, stem);
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));
  EXPECT_TRUE(app.events_named("send-error").empty());
  ASSERT_EQ(hand_overs().size(), 1u);
  const Stem again = read_stem(test::recordings_dir() / (second + ".wav"));
  EXPECT_EQ(again.error, "");
  EXPECT_GT(again.seconds(), 1.0);
}

TEST_F(Recorder, a_disk_filled_by_another_program_keeps_what_was_recorded_until_then) {
  ToneRecorder recorder;
  shell::HeadlessApp& app = recorder.app;
  FullDisk disk(test::recordings_dir(), 30.0);
  if (!disk.mounted()) GTEST_SKIP() << "needs a file system of its own to fill";

  ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
  const auto started = Clock::now();
  const std::string stem = status(app)["filename"];
  const fs::path wav_path = test::recordings_dir() / (stem + ".wav");
  // A second on disk: the mix and the writer's buffer hold the seconds after it.
  ASSERT_TRUE(wait_until([&] {
    std::error_code ec;
    const auto size = fs::file_size(wav_path, ec);
    return !ec && size > kWavHeaderBytes + 48000 * 4;
  }));
  disk.fill_from_elsewhere();
  const double filled_after = std::chrono::duration<double>(Clock::now() - started).count();

  ASSERT_TRUE(wait_until([&] { return statuses(app).size() >= 2; }));
  EXPECT_EQ(statuses(app).back()["status"], "stopped");
  const auto notices = app.events_named("send-error");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].payload["level"], "error");
  // Everything captured until the disk filled is in the stem, and it reads to its end.
  const Stem wav = read_stem(wav_path);
  EXPECT_EQ(wav.error, "");
  EXPECT_GE(wav.seconds(), filled_after);
  EXPECT_GT(loudest_window(wav.channel(0, -48000), 440), 0.1);
}

}  // namespace
}  // namespace orvel::recording
