// The busy test, the repair of stale side files, and the access check of preview and upload.
#include "library/recording_access.h"

#include "../audio/log_capture.h"
#include "library_fixture.h"

#include <gmock/gmock.h>

namespace orvel::library {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Access : public ::testing::Test, public test::Library {};

TEST_F(Access, busy_only_while_temporary_and_recorded_or_processed_with_both_names_of_the_stem) {
  // Every combination of side file, activity and the stem's two names: 18 cells.
  enum class SideFile { None, Final, Temporary };
  enum class Activity { Recording, Processing, Idle };
  for (auto side : {SideFile::None, SideFile::Final, SideFile::Temporary}) {
    for (auto activity : {Activity::Recording, Activity::Processing, Activity::Idle}) {
      for (std::string_view name : {"call.wav", "call.opus"}) {
        test::Library t;  // fresh folder and states per cell
        t.write("call.wav");
        t.write("call.opus");
        t.write("call.processing.tmp.opus");
        t.write("call.processing.tmp.wav");
        t.write("call.processing.balanced.tmp.wav");
        if (side != SideFile::None) t.write_side_file("call", side == SideFile::Temporary);
        if (activity == Activity::Recording) t.set_active("call");
        if (activity == Activity::Processing) t.set_processing("call");
        // Another stem that is busy changes nothing.
        t.set_processing("other");

        // Busy needs both a temporary side file and a stem that is being recorded or processed;
        // with no side file, even an active recording is free.
        const bool busy = side == SideFile::Temporary && activity != Activity::Idle;
        const auto answer = ensure_recording_not_processing(t.app, t.folder, name);
        SCOPED_TRACE(::testing::Message() << "side " << int(side) << " activity " << int(activity) << " " << name);
        if (busy) {
          EXPECT_EQ(answer.error(), kBusyText);
        } else {
          EXPECT_TRUE(answer.has_value()) << answer.error();
        }
        // An idle stem with a temporary side file is repaired by the check itself.
        const bool repaired = side == SideFile::Temporary && activity == Activity::Idle;
        EXPECT_EQ(fs::exists(t.file("call.processing.tmp.opus")), !repaired);
        EXPECT_EQ(fs::exists(t.file("call.processing.tmp.wav")), !repaired);
        // The balanced temporary and the audio survive every cell, the repaired ones included.
        EXPECT_TRUE(fs::exists(t.file("call.processing.balanced.tmp.wav")));
        EXPECT_TRUE(fs::exists(t.file("call.wav")));
        if (side != SideFile::None) {
          const auto after = t.side_file("call");
          // A repair clears temporary and keeps the other fields; a busy stem keeps temporary set.
          EXPECT_EQ(after.temporary, busy);
          EXPECT_EQ(after.recorded_by, "ann");
          EXPECT_EQ(after.call_started_at, 1700000000000);
        }
      }
    }
  }
}

TEST_F(Access, an_unremovable_leftover_stops_the_repair_with_a_warning_and_leaves_the_recording_free) {
  write("call.wav");
  write("call.processing.tmp.wav");
  write_side_file("call", true);
  // A non-empty directory in the temporary's place cannot be removed, and that stops the repair.
  fs::create_directories(file("call.processing.tmp.opus") / "inside");

  test::LogCapture logs;
  // The failed repair still answers free, and warns instead of returning an error.
  EXPECT_TRUE(ensure_recording_not_processing(app, folder, "call.wav").has_value());
  EXPECT_TRUE(side_file("call").temporary);
  EXPECT_TRUE(fs::exists(file("call.processing.tmp.wav")));  // the repair ended at the first failure
  EXPECT_EQ(logs.with_message("Leaving the side file of 'call.wav' marked temporary, to be repaired at the next "
                              "listing: Failed to remove stale processing artifact '" +
                              file("call.processing.tmp.opus").string() + "': Is a directory (os error 21)")
                .size(),
            1u);
}

TEST_F(Access, side_files_that_cannot_be_read_or_parsed_block_with_their_own_texts) {
  write("a.wav");
  // Truncated JSON gives a parse error that names the audio file.
  write("a.orvel-recording.json", "{\"schemaVersion\": 1,");
  EXPECT_THAT(ensure_recording_not_processing(app, folder, "a.wav").error(),
              StartsWith("Failed to parse recording metadata for 'a.wav': "));

  // A directory used as a side file fails at reading, before any parse is tried.
  fs::create_directory(file("b.orvel-recording.json"));
  EXPECT_THAT(ensure_recording_not_processing(app, folder, "b.opus").error(),
              StartsWith("Failed to read recording metadata for 'b.opus': "));

  // A link in the side file's place is not followed, even to a valid record.
  write_side_file("target", true);
  fs::create_symlink(file("target.orvel-recording.json"), file("c.orvel-recording.json"));
  EXPECT_THAT(ensure_recording_not_processing(app, folder, "c.wav").error(),
              StartsWith("Failed to read recording metadata for 'c.wav': "));
  // The link's target was not repaired through the link.
  EXPECT_TRUE(side_file("target").temporary);
}

TEST_F(Access, a_poisoned_lock_is_an_error_text) {
  write_side_file("call", true);
  auto processing = app.try_state<recording::RecordingProcessingState>();
  // Throwing while the guard is held leaves the processing lock poisoned.
  try {
    auto guard = processing->lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_THAT(ensure_recording_not_processing(app, folder, "call.wav").error(),
              StartsWith("Failed to lock recording processing state: "));
}

TEST_F(Access, access_answers_existing_paths_at_once_and_missing_ones_only_when_idle) {
  write("call.wav");
  write_side_file("call", true);
  set_processing("call");
  // call.wav exists, so its path comes back even though the stem is busy.
  EXPECT_EQ(check_recording_access(app, folder, "call.wav"), file("call.wav"));
  // call.opus is missing, so the busy test runs and refuses it.
  EXPECT_EQ(check_recording_access(app, folder, "call.opus").error(), kBusyText);
  // Missing and without a side file, so the path comes back.
  EXPECT_EQ(check_recording_access(app, folder, "none.opus"), file("none.opus"));
  EXPECT_EQ(check_recording_access(app, folder, "x/y.wav").error(),
            "Invalid filename. Please choose a file directly inside the Recordings folder.");

  // Metadata that fails other than as missing.
  const std::string long_name(300, 'n');
  // A 300-character name is longer than the usual 255-byte name limit of the file system.
  EXPECT_THAT(check_recording_access(app, folder, long_name + ".wav").error(),
              StartsWith("Failed to access recording '" + long_name + ".wav': "));
}

TEST_F(Access, the_folder_is_the_data_folders_recordings_and_an_unknown_one_is_named) {
  EXPECT_EQ(folder.filename(), "Recordings");
  EXPECT_EQ(folder.parent_path().filename(), "com.orvelhq.orvel-recorder");
  // HOME is saved so it can be set back after the unknown folder has been checked.
  const std::string saved_home = ::getenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With neither XDG_DATA_HOME nor HOME set, no data folder can be found.
  EXPECT_EQ(library_folder().error(), "Failed to get app data directory: unknown path");
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace orvel::library
