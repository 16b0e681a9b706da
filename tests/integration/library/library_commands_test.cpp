// The library commands through the dispatcher on the headless shell: around a real recording,
// busy while recorded and post-processed, free once the final file is written; and on a folder
// where the disk is full or post-processing left its files.
#include "../../unit/audio/log_capture.h"
#include "audio/recording/opus_encoder.h"
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "audio/recording/recording_metadata.h"
#include "audio/recording/wav_reader.h"
#include "audio/recording/wav_writer.h"
#include "auth/credential_store.h"
#include "core/audio_error.h"
#include "deployment.h"
#include "fakes/fake_secrets.h"
#include "library/recording_preview.h"
#include "recorder_harness.h"
#include "support/pulse_fixture.h"
#include "support/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace orvel::library {
namespace {

using namespace std::chrono_literals;
using shell::Json;
namespace fs = std::filesystem;
// The refusal a library command gives while the file's stem is being recorded or post-processed.
constexpr std::string_view kBusy = "Recording is still being post-processed. Please wait and try again.";
// The refusal for names shaped like post-processing artifacts, whether the command is given them
// as source or as target.
constexpr std::string_view kReserved =
    "That filename is reserved for internal recording artifacts. Please choose another.";

// Fixture for tests that record through PulseAudio; skipped when no Pulse server is reachable.
class LibraryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::pulse_available()) GTEST_SKIP() << "needs scripts/with-test-services";
    // Post-processing waits for the test, so the busy window is as long as the test needs.
    recording::set_post_processing_launcher([this](recording::PostProcessingJob job) {
      // The launcher may be called from another thread than the test's, so held_ is guarded by
      // mutex_; jobs only wait here until the test runs them itself with post_process_recording.
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(job));
    });
  }
  // Cleared because the launcher captures this, and the fixture goes away after TearDown.
  void TearDown() override { recording::set_post_processing_launcher(nullptr); }

  std::vector<recording::PostProcessingJob> take_jobs() {
    std::lock_guard lock(mutex_);
    // Hands over every held job and leaves the queue empty, so a later call sees only jobs
    // launched since.
    return std::exchange(held_, {});
  }

  // A 440 Hz microphone of the test's own, the only device selected.
  void record_from_a_microphone(shell::HeadlessApp& app) {
    // The pid in the name keeps test processes sharing one Pulse server from selecting each
    // other's source.
    const std::string mic = fmt::format("lib{}_mic", getpid());
    // microphone_ keeps the module loaded as long as the fixture lives; emplace replaces any
    // earlier one.
    microphone_.emplace("module-sine-source",
                        fmt::format("source_name={} rate=48000 frequency=440 source_properties=device.description={}",
                                    mic, mic));
    test::prepare_recorder(app);
    // The device list is refreshed first, so the new source is known before it is selected.
    ASSERT_EQ(test::invoke(app, "refresh_audio_devices"), Json(nullptr));
    ASSERT_EQ(test::invoke(app, "set_selected_device", {{"deviceId", mic}, {"deviceType", "input"}}), Json(nullptr));
  }

  Json list(shell::HeadlessApp& app) {
    // On a command error the failure is recorded and an empty array returned, so the callers' size
    // checks fail instead of throwing.
    auto answer = test::invoke(app, "get_recordings");
    EXPECT_TRUE(answer.has_value()) << answer.error().dump();
    return answer.value_or(Json::array());
  }

  std::mutex mutex_;
  std::vector<recording::PostProcessingJob> held_;
  std::optional<test::PulseModule> microphone_;
};

TEST_F(LibraryCommands, a_recording_is_busy_until_post_processing_ends_and_free_afterwards) {
  shell::HeadlessApp app;
  ASSERT_NO_FATAL_FAILURE(record_from_a_microphone(app));

  ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
  // The status reports the stem without an extension; the file being written is the stem plus
  // .wav.
  const std::string stem = test::invoke(app, "status_recording").value()["filename"];
  const std::string wav = stem + ".wav";
  const auto recording = list(app);
  ASSERT_EQ(recording.size(), 1u);
  EXPECT_EQ(recording[0]["filename"], wav);
  EXPECT_EQ(recording[0]["processing"], true);
  // No command touches the file being written, not even the upload and the preview, which take
  // any other existing file as it is.
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"upload_recording", {{"filename", wav}, {"apiUrl", deployment::kApiBaseUrl}}},
           {"preview_recording", {{"filename", wav}}},
           {"rename_recording", {{"oldFilename", wav}, {"newFilename", "mine.wav"}}},
           {"delete_recordings", {{"filename", wav}}}})
    EXPECT_EQ(test::invoke(app, command, args), std::unexpected(Json(kBusy))) << command;

  // Half a second of audio in the stem, so post-processing has something to encode.
  ASSERT_TRUE(test::wait_until([&] { return list(app)[0]["size"].get<std::uint64_t>() >= 44 + 48000 * 2 * 2 / 2; }))
      << "the stem does not grow";
  // The stop hands its job to the holding launcher instead of running it, so the recording stays
  // busy for the checks below.
  ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const auto processing = list(app);
  ASSERT_EQ(processing.size(), 1u);
  EXPECT_EQ(processing[0]["processing"], true);
  EXPECT_EQ(test::invoke(app, "rename_recording", {{"oldFilename", wav}, {"newFilename", "mine.wav"}}),
            std::unexpected(Json(kBusy)));
  EXPECT_EQ(test::invoke(app, "delete_recordings", {{"filename", wav}}), std::unexpected(Json(kBusy)));
  // The final name does not exist yet and shares the busy stem.
  EXPECT_EQ(test::invoke(app, "preview_recording", {{"filename", stem + ".opus"}}), std::unexpected(Json(kBusy)));

  // Runs the held job on the test thread; afterwards no entry may still be marked processing, and
  // the stem's .opus must be listed.
  recording::post_process_recording(std::move(jobs[0]));
  const auto done = list(app);
  ASSERT_FALSE(done.empty());
  for (const auto& entry : done) EXPECT_EQ(entry["processing"], false) << entry.dump();
  const std::string opus = stem + ".opus";
  ASSERT_TRUE(std::ranges::any_of(done, [&](const Json& entry) { return entry["filename"] == opus; })) << done.dump();

  auto preview = test::invoke(app, "preview_recording", {{"filename", opus}});
  ASSERT_TRUE(preview.has_value()) << preview.error().dump();
  // A preview of the .opus file is answered as WAV audio.
  EXPECT_EQ((*preview)["mimeType"], "audio/wav");
  ASSERT_EQ(test::invoke(app, "rename_recording", {{"oldFilename", opus}, {"newFilename", "mine.opus"}}),
            Json(nullptr));
  // The rename carries the side file along to the new stem, and the delete removes it with the
  // recording.
  EXPECT_TRUE(std::filesystem::exists(test::recordings_dir() / "mine.orvel-recording.json"));
  ASSERT_EQ(test::invoke(app, "delete_recordings", {{"filename", "mine.opus"}}), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(test::recordings_dir() / "mine.orvel-recording.json"));
}

// Every write to a file fails while it lives, as on a full disk ("File too large" here).
class NoRoomToWrite {
 public:
  // Lowers only the soft file-size limit to 0 and ignores SIGXFSZ, so a write that would grow a
  // file fails with EFBIG instead of killing the process; the signal is ignored before the limit
  // drops so no write falls in between.
  NoRoomToWrite() {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit none = saved_;
    none.rlim_cur = 0;
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &none);
  }
  // Restores in the opposite order: the limit first, then the old handler.
  ~NoRoomToWrite() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = SIG_DFL;
};

// Sorted, so comparisons with expected lists do not depend on directory order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

TEST_F(LibraryCommands, on_a_full_folder_a_start_fails_once_with_its_cause_and_rename_and_delete_still_work) {
  shell::HeadlessApp app;
  ASSERT_NO_FATAL_FAILURE(record_from_a_microphone(app));
  const fs::path folder = test::recordings_dir();
  // Emptied and refilled before the limit drops, since these writes need room.
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const std::string stem : {"kept", "other"}) {
    std::ofstream(folder / (stem + ".wav")) << "audio";
    // Side files are written with temporary false, so a listing has nothing to repair here.
    ASSERT_TRUE(recording::write_recording_metadata(folder, stem, {1, "ann", 1700000000000, false}));
  }

  struct Case {
    std::string command;
    Json args;
    shell::InvokeResult answer;
    std::vector<std::string> files_after;
  };
  // The start's only error: the WAV writer cannot write its file under the zero limit, and the
  // cause is passed through.
  const Json start_failed =
      AudioError(AudioErrorKind::RecordingStartFailed, "Failed to create WAV writer: File too large").to_json();
  // Cases run in order on one folder, each file list showing the earlier ones: the failed start
  // leaves no file, the rename moves the side file along, the delete removes both files; rename
  // and delete grow no file, so they work under the zero limit.
  const std::vector<Case> cases = {
      {"start_recording", Json::object(), std::unexpected(start_failed),
       {"kept.orvel-recording.json", "kept.wav", "other.orvel-recording.json", "other.wav"}},
      {"rename_recording", {{"oldFilename", "kept.wav"}, {"newFilename", "renamed.wav"}}, Json(nullptr),
       {"other.orvel-recording.json", "other.wav", "renamed.orvel-recording.json", "renamed.wav"}},
      {"delete_recordings", {{"filename", "other.wav"}}, Json(nullptr),
       {"renamed.orvel-recording.json", "renamed.wav"}},
  };
  {
    // Scoped so the limit is lifted before the start below.
    NoRoomToWrite full;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command);
      EXPECT_EQ(test::invoke(app, c.command, c.args), c.answer);
      EXPECT_EQ(names_in(folder), c.files_after);
    }
  }
  // After the failed start nothing lingers: the status is stopped, the error was returned without
  // a send-error notice, and no stem is left busy.
  EXPECT_EQ(test::invoke(app, "status_recording").value()["status"], "stopped");
  EXPECT_TRUE(app.events_named("send-error").empty());
  EXPECT_TRUE((*app.try_state<recording::RecordingProcessingState>()->lock())->stems.empty());
  // With room again the same start records.
  ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
  ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));
  EXPECT_EQ(take_jobs().size(), 1u);
}

// The library on a folder of its own, no devices needed.
class LibraryFolder : public ::testing::Test {
 protected:
  // prepare_library sets the app up without audio devices; each test starts on an empty folder.
  void SetUp() override {
    test::prepare_library(app_);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }

  void write(const std::string& name, std::string_view bytes = "audio") const {
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }
  void write_side_file(const std::string& stem, bool temporary) const {
    // ASSERT works here because the helper returns void.
    ASSERT_TRUE(recording::write_recording_metadata(folder_, stem, {1, "ann", 1700000000000, temporary}));
  }
  bool side_file_temporary(const std::string& stem) const {
    // Reads the side file back; value() throws when it does not parse, failing the test.
    std::ifstream in(recording::recording_metadata_path(folder_, stem), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return recording::deserialize_recording_metadata(text).value().temporary;
  }
  // The listed names, each with its busy flag.
  std::vector<std::pair<std::string, bool>> listed() {
    auto answer = test::invoke(app_, "get_recordings");
    EXPECT_TRUE(answer.has_value()) << answer.error().dump();
    std::vector<std::pair<std::string, bool>> names;
    // Sorted by name, so the expected lists below are written in name order.
    for (const auto& entry : answer.value_or(Json::array())) names.emplace_back(entry["filename"], entry["processing"]);
    std::ranges::sort(names);
    return names;
  }

  shell::HeadlessApp app_;
  fs::path folder_ = test::recordings_dir();
};

TEST_F(LibraryFolder, a_repair_that_fails_costs_no_recording_nor_rename_nor_delete_and_is_tried_again) {
  struct Case {
    std::string name;
    // Makes the repair of stale.wav fail until the returned object goes.
    std::function<std::shared_ptr<void>(const fs::path& folder)> break_repair;
    std::string cause;
  };
  // Two ways to keep stale's repair from succeeding: a zero file-size limit, or a non-empty
  // directory where a processing leftover would be, which cannot be removed as a file.
  const std::vector<Case> cases = {
      {"no file can grow, as on a full disk",
       [](const fs::path&) { return std::make_shared<NoRoomToWrite>(); },
       "Failed to write recording metadata for 'stale.wav': File too large"},
      {"a leftover cannot be removed",
       [](const fs::path& folder) {
         fs::create_directories(folder / "stale.processing.tmp.wav" / "inside");
         // A shared_ptr owning nullptr still calls its deleter when the last copy goes, so the
         // directory is removed as broken leaves scope.
         return std::shared_ptr<void>(nullptr, [folder](void*) { fs::remove_all(folder / "stale.processing.tmp.wav"); });
       },
       "Failed to remove stale processing artifact '" + (folder_ / "stale.processing.tmp.wav").string() +
           "': Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same folder contents.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    write("plain.wav");
    // Three recordings whose side files are still marked temporary; plain.wav has no side file at
    // all.
    for (const std::string stem : {"stale", "torename", "gone"}) {
      write(stem + ".wav");
      write_side_file(stem, true);
    }

    // Capture starts before the listing, so the single warning it logs is counted.
    test::LogCapture logs;
    {
      auto broken = c.break_repair(folder_);
      // The failed repair hides nothing: every recording is listed and none is busy, while stale's
      // side file stays temporary and is logged once with its cause.
      EXPECT_EQ(listed(), (std::vector<std::pair<std::string, bool>>{
                              {"gone.wav", false}, {"plain.wav", false}, {"stale.wav", false}, {"torename.wav", false}}));
      EXPECT_TRUE(side_file_temporary("stale"));
      EXPECT_EQ(logs.with_message("Leaving the side file of 'stale.wav' marked temporary, to be repaired at the next "
                                  "listing: " + c.cause)
                    .size(),
                1u);
      // What a full disk calls for still works: the recordings can be renamed and deleted.
      EXPECT_EQ(test::invoke(app_, "rename_recording", {{"oldFilename", "torename.wav"}, {"newFilename", "renamed.wav"}}),
                Json(nullptr));
      // The delete needs no room either; gone's side file goes with it, as checked after the
      // scope.
      EXPECT_EQ(test::invoke(app_, "delete_recordings", {{"filename", "gone.wav"}}), Json(nullptr));
    }
    // Room again: the next listing repairs what the earlier ones could not.
    EXPECT_EQ(listed(), (std::vector<std::pair<std::string, bool>>{
                            {"plain.wav", false}, {"renamed.wav", false}, {"stale.wav", false}}));
    // Once broken is gone, the next listing rewrites stale's side file, and the one moved along by
    // the rename, as no longer temporary.
    EXPECT_FALSE(side_file_temporary("stale"));
    EXPECT_FALSE(side_file_temporary("renamed"));
    EXPECT_FALSE(fs::exists(recording::recording_metadata_path(folder_, "gone")));
  }
}

TEST_F(LibraryFolder, post_processing_files_are_never_listed_and_every_command_refuses_them) {
  // Signed in, so the upload gets as far as looking at the file.
  auto secrets = std::make_shared<test::FakeSecrets>();
  // A stored access token, so the upload reaches the check on the file name.
  secrets->items[{std::string(auth::kCredentialService), std::string(auth::kAccessTokenEntry)}] = "token";
  auth::use_secret_backend(secrets);
  write("call.wav");
  const std::vector<std::string> temporaries = {"call.processing.tmp.wav", "call.processing.tmp.opus",
                                                "call.processing.balanced.tmp.wav", "call.wav.processing.backup"};
  // Each artifact holds its own name, so the end of the test can tell that none was touched.
  for (const auto& name : temporaries) write(name, name);
  // A run going on: its files stay as they are.
  (*app_.try_state<recording::RecordingProcessingState>()->lock())->stems.insert("call");

  // Only call.wav is listed, though all its artifacts are present and its stem is marked running.
  EXPECT_EQ(listed(), (std::vector<std::pair<std::string, bool>>{{"call.wav", false}}));
  for (const auto& name : temporaries) {
    SCOPED_TRACE(name);
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"upload_recording", {{"filename", name}, {"apiUrl", deployment::kApiBaseUrl}}},
             {"preview_recording", {{"filename", name}}},
             {"rename_recording", {{"oldFilename", name}, {"newFilename", "mine.wav"}}},
             {"rename_recording", {{"oldFilename", "call.wav"}, {"newFilename", name}}},
             {"delete_recordings", {{"filename", name}}}})
      EXPECT_EQ(test::invoke(app_, command, args), std::unexpected(Json(kReserved))) << command << " " << args.dump();
  }
  // No command changed an artifact's contents.
  for (const auto& name : temporaries) {
    std::ifstream in(folder_ / name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), name);
  }
  EXPECT_TRUE(fs::exists(folder_ / "call.wav"));
}

TEST_F(LibraryFolder, a_processing_failure_is_one_notice_with_its_cause_and_the_recording_stays_listed) {
  // Two seconds of a two-sided call, as the recording leaves it.
  {
    // Two channels at 48000 Hz; 2 * 96000 samples make 96000 frames, two seconds.
    auto stem = recording::WavWriter::create(folder_ / "call.wav", {2, 48000});
    ASSERT_TRUE(stem) << stem.error();
    std::vector<std::int16_t> frames(2 * 96000);
    for (std::size_t i = 0; i < frames.size(); ++i)
      frames[i] = static_cast<std::int16_t>(3000 * std::sin(static_cast<double>(i / 2) * (i % 2 ? 0.09 : 0.06)));
    ASSERT_TRUE(stem->write_samples(frames));
    ASSERT_TRUE(stem->finalize());
  }
  write_side_file("call", true);
  (*app_.try_state<recording::RecordingProcessingState>()->lock())->stems.insert("call");
  // The disk has no room left for the intermediate: its writes fail as on a full disk.
  fs::create_symlink("/dev/full", folder_ / "call.processing.balanced.tmp.wav");

  test::LogCapture logs;
  // Runs synchronously toward Opus; the balanced intermediate is a symlink to /dev/full, whose
  // writes fail with "No space left on device".
  recording::post_process_recording({&app_, folder_, "call", folder_ / "call.wav", recording::OutputFormat::Opus});

  const auto notices = app_.events_named("send-error");
  ASSERT_EQ(notices.size(), 1u);
  // A notice with no target goes to every window.
  EXPECT_FALSE(notices[0].target) << "to every window";
  EXPECT_EQ(notices[0].payload["level"], "error");
  const std::string message = notices[0].payload["message"];
  EXPECT_TRUE(message.starts_with("Recording 'call.wav' could not be processed: Failed to create mono intermediate "
                                  "WAV"))
      << message;
  EXPECT_TRUE(message.ends_with(": No space left on device. The recording is kept as recorded (two-channel WAV)."))
      << message;
  // The page's own event keeps its error for the page's log.
  const auto normalized = app_.events_named("recording-normalized");
  ASSERT_EQ(normalized.size(), 1u);
  EXPECT_EQ(normalized[0].payload["success"], false);
  EXPECT_TRUE(normalized[0].payload["error"].get<std::string>().ends_with("No space left on device"));

  // The failure leaves call.wav listed, not busy, and still two-channel.
  EXPECT_EQ(listed(), (std::vector<std::pair<std::string, bool>>{{"call.wav", false}}));
  EXPECT_EQ(recording::WavReader::open(folder_ / "call.wav")->channels(), 2u);
  const auto lines = logs.events();
  // Exactly one error line names the kept file by its full path.
  EXPECT_EQ(std::ranges::count_if(lines,
                                  [&](const logs::Event& e) {
                                    return e.level == logs::Level::Error &&
                                           e.message.ends_with("the recording stays as recorded, a two-channel WAV: " +
                                                               (folder_ / "call.wav").string());
                                  }),
            1);
}

TEST_F(LibraryFolder, a_rename_takes_the_old_names_leftovers_along_rather_than_leaving_a_spare_copy) {
  // Side file with temporary false, plus a backup and a partial Opus left under the old stem.
  write("call.wav", "recorded");
  write_side_file("call", false);
  write("call.wav.processing.backup", "recorded");
  write("call.processing.tmp.opus", "partial");

  ASSERT_EQ(test::invoke(app_, "rename_recording", {{"oldFilename", "call.wav"}, {"newFilename", "talk.wav"}}),
            Json(nullptr));
  // The old stem's leftovers go with the rename, so no spare copy of the recording stays behind.
  EXPECT_EQ(listed(), (std::vector<std::pair<std::string, bool>>{{"talk.wav", false}}));
  EXPECT_FALSE(fs::exists(folder_ / "call.wav.processing.backup"));
  EXPECT_FALSE(fs::exists(folder_ / "call.processing.tmp.opus"));
}

TEST_F(LibraryFolder, a_new_name_must_keep_the_recording_in_reach) {
  write("call.wav");
  write_side_file("call", false);
  const std::string longest(223, 'l');  // its side file's temporary takes 255 bytes
  const std::string too_long = "Filename is too long. Please use at most 223 characters (fewer with accented or "
                               "non-Latin letters).";
  // 224 characters before .wav, or 240 before .opus, are over the limit; a name that is only an
  // extension is refused, and so is one that would start with a dot.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {".wav", "Filename needs a name before its extension."},
      {".opus", "Filename needs a name before its extension."},
      // What the page sends when ".wav" is typed as the name.
      {".wav.wav", "Filename cannot start with a dot: the recording would be hidden."},
      {longest + "l.wav", too_long},
      {std::string(240, 'l') + ".opus", too_long},
  };
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    // Each refusal leaves the recording listed under its old name.
    EXPECT_EQ(test::invoke(app_, "rename_recording", {{"oldFilename", "call.wav"}, {"newFilename", name}}),
              std::unexpected(Json(text)));
    EXPECT_EQ(listed(), (std::vector<std::pair<std::string, bool>>{{"call.wav", false}}));
  }
  // The longest name that fits moves its side file along, and can be renamed and deleted again.
  ASSERT_EQ(test::invoke(app_, "rename_recording", {{"oldFilename", "call.wav"}, {"newFilename", longest + ".wav"}}),
            Json(nullptr));
  EXPECT_TRUE(fs::exists(recording::recording_metadata_path(folder_, longest)));
  ASSERT_EQ(test::invoke(app_, "rename_recording", {{"oldFilename", longest + ".wav"}, {"newFilename", "back.wav"}}),
            Json(nullptr));
  EXPECT_EQ(test::invoke(app_, "delete_recordings", {{"filename", "back.wav"}}), Json(nullptr));
  // The two renames and the delete leave nothing behind: recording and side file are gone.
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{});
}

TEST_F(LibraryFolder, a_side_file_that_cannot_be_read_locks_neither_rename_nor_delete) {
  struct Case {
    std::string name;
    std::string stem;
    std::function<void(const fs::path& side)> make_side_file;
    std::string warning;  // what the rename leaves the user, or ""
  };
  const std::string long_stem(240, 'l');  // its side file's name would pass 255 bytes
  // Only a directory in the side file's place yields a warning, since the rename cannot move it;
  // the other cases rename and delete silently.
  const std::vector<Case> cases = {
      {"no side file", "plain", [](const fs::path&) {}, ""},
      {"a side-file name past the limit", long_stem, [](const fs::path&) {}, ""},
      {"a side file that does not parse", "bad", [](const fs::path& side) { std::ofstream(side) << "{not json"; }, ""},
      {"a folder in the side file's place", "dir", [](const fs::path& side) { fs::create_directories(side / "in"); },
       "Recording 'dir.wav' renamed to 'dir-renamed.wav', but its side file 'dir.orvel-recording.json' is not a file "
       "and was left as it is."},
  };
  // Collects the send-error messages, checks each is a warning, and clears the events, so the next
  // call sees only new ones.
  auto warnings = [&] {
    std::vector<std::string> messages;
    for (const auto& notice : app_.events_named("send-error")) {
      EXPECT_EQ(notice.payload["level"], "warning");
      messages.push_back(notice.payload["message"]);
    }
    app_.clear_events();
    return messages;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    const std::string old_name = c.stem + ".wav";
    // The long stem is renamed to a short name, so the new side file's name fits.
    const std::string new_name = (c.stem == long_stem ? "long" : c.stem) + "-renamed.wav";
    write(old_name);
    c.make_side_file(recording::recording_metadata_path(folder_, c.stem));

    EXPECT_EQ(test::invoke(app_, "rename_recording", {{"oldFilename", old_name}, {"newFilename", new_name}}),
              Json(nullptr));
    EXPECT_EQ(listed(), (std::vector<std::pair<std::string, bool>>{{new_name, false}}));
    // Only the rename may warn; the delete that follows must not.
    EXPECT_EQ(warnings(), c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
    EXPECT_EQ(test::invoke(app_, "delete_recordings", {{"filename", new_name}}), Json(nullptr));
    EXPECT_EQ(listed(), (std::vector<std::pair<std::string, bool>>{}));
    EXPECT_EQ(warnings(), std::vector<std::string>{});
  }

  // A delete whose side file cannot go says so.
  write("dir-renamed.wav");
  // A delete with no side file at all adds no warning, as the single message checked below shows.
  EXPECT_EQ(test::invoke(app_, "delete_recordings", {{"filename", "dir-renamed.wav"}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(folder_ / "dir-renamed.wav"));
  // A non-empty directory where gone's side file would be cannot be removed; the delete still
  // succeeds and warns with the cause.
  fs::create_directories(folder_ / "gone.orvel-recording.json" / "in");
  write("gone.wav");
  EXPECT_EQ(test::invoke(app_, "delete_recordings", {{"filename", "gone.wav"}}), Json(nullptr));
  EXPECT_EQ(warnings(), std::vector<std::string>{"Recording 'gone.wav' deleted, but its side file "
                                                 "'gone.orvel-recording.json' could not be removed: Is a directory (os "
                                                 "error 21)"});
  EXPECT_FALSE(fs::exists(folder_ / "gone.wav"));
}

TEST_F(LibraryFolder, leftovers_of_a_processing_that_is_not_running_go_at_the_listing_and_at_the_delete) {
  // The four names post-processing leaves around a stem.
  const std::vector<std::string> suffixes = {".processing.tmp.wav", ".processing.tmp.opus",
                                             ".processing.balanced.tmp.wav", ".wav.processing.backup"};
  // Interrupted after the swap began: the backup is the only copy of the recording.
  write("swapped.wav.processing.backup", "recorded");
  // Interrupted elsewhere: the recording is whole, the rest goes.
  write("done.wav", "recorded");
  // done.wav is whole, so its leftovers are spare copies.
  for (const auto& suffix : suffixes) write("done" + suffix, "partial");
  // Running now: nothing of it is touched.
  write("live.wav", "recorded");
  write_side_file("live", true);
  (*app_.try_state<recording::RecordingProcessingState>()->lock())->stems.insert("live");
  // live's stem is marked running, so its leftovers stay.
  for (const auto& suffix : suffixes) write("live" + suffix, "partial");

  // The listing restores swapped.wav from its backup, removes done's leftovers, and lists live as
  // busy without touching its files.
  EXPECT_EQ(listed(), (std::vector<std::pair<std::string, bool>>{
                          {"done.wav", false}, {"live.wav", true}, {"swapped.wav", false}}));
  std::vector<std::string> expected = {"done.wav", "live.orvel-recording.json", "live.wav", "swapped.wav"};
  for (const auto& suffix : suffixes) expected.push_back("live" + suffix);
  std::ranges::sort(expected);
  EXPECT_EQ(names_in(folder_), expected);
  std::ifstream swapped(folder_ / "swapped.wav");
  // The restored file is the backup's contents.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(swapped), {}), "recorded");

  // Left after the listing: the delete takes them along.
  for (const auto& suffix : suffixes) write("done" + suffix, "partial");
  // Leftovers written after the listing go with the delete of done.wav.
  EXPECT_EQ(test::invoke(app_, "delete_recordings", {{"filename", "done.wav"}}), Json(nullptr));
  std::erase(expected, "done.wav");
  EXPECT_EQ(names_in(folder_), expected);
}

TEST_F(LibraryFolder, a_file_without_audio_is_no_recording_and_its_preview_says_so) {
  auto make_wav = [&](const std::string& name, std::uint16_t channels, std::size_t frames) {
    auto writer = recording::WavWriter::create(folder_ / name, {channels, 48000});
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(writer->write_samples(std::vector<std::int16_t>(frames * channels, 1000)));
    ASSERT_TRUE(writer->finalize());
  };
  // silent.wav holds no frames, empty.wav has no bytes at all, and short.wav holds one frame.
  make_wav("silent.wav", 2, 0);
  make_wav("mono.tmp", 1, 0);
  // silent.opus is encoded from a zero-frame mono WAV, which is removed afterwards.
  ASSERT_TRUE(recording::encode_opus_file(folder_ / "mono.tmp", folder_ / "silent.opus", 1.0f));
  fs::remove(folder_ / "mono.tmp");
  write("empty.wav", "");
  make_wav("short.wav", 2, 1);
  // Being recorded: listed however little it holds yet.
  make_wav("starting.wav", 2, 0);
  write_side_file("starting", true);
  (*app_.try_state<recording::RecordingProcessingState>()->lock())->stems.insert("starting");

  // Only files with at least one frame are listed; the stem being recorded is listed busy, however
  // little it holds.
  EXPECT_EQ(listed(), (std::vector<std::pair<std::string, bool>>{{"short.wav", false}, {"starting.wav", true}}));
  for (const std::string name : {"silent.wav", "silent.opus"})
    EXPECT_EQ(test::invoke(app_, "preview_recording", {{"filename", name}}),
              std::unexpected(Json(std::string(kNoAudioText))))
        << name;
  // A single frame is enough for a preview.
  EXPECT_TRUE(test::invoke(app_, "preview_recording", {{"filename", "short.wav"}}).has_value());
}

}  // namespace
}  // namespace orvel::library
