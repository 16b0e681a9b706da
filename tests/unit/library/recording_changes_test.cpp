// Rename and delete: the side file moves or goes with the recording, nothing is ever replaced,
// and a failed side-file move puts the recording back.
#include "library/recording_changes.h"

#include "library/recording_access.h"
#include "library_fixture.h"

#include <gmock/gmock.h>

namespace orvel::library {
namespace {

namespace fs = std::filesystem;

class Changes : public ::testing::Test, public test::Library {};

TEST_F(Changes, rename_moves_the_side_file_unchanged_and_creates_none_where_there_was_none) {
  write("x.wav", "audio-x");
  write_side_file("x", false);
  // The side file's bytes before the rename, kept to show that the move leaves them unchanged.
  const auto side_bytes = read("x.orvel-recording.json");
  ASSERT_TRUE(rename_recording(app, "x.wav", "y.opus").has_value());
  EXPECT_FALSE(fs::exists(file("x.wav")));
  EXPECT_FALSE(fs::exists(file("x.orvel-recording.json")));
  EXPECT_EQ(read("y.opus"), "audio-x");
  EXPECT_EQ(read("y.orvel-recording.json"), side_bytes);

  write("plain.wav", "p");
  ASSERT_TRUE(rename_recording(app, "plain.wav", "other.wav").has_value());
  EXPECT_EQ(read("other.wav"), "p");
  // No side file before the rename means none after it.
  EXPECT_FALSE(fs::exists(file("other.orvel-recording.json")));
}

TEST_F(Changes, rename_refuses_taken_names_and_busy_recordings_before_moving_anything) {
  write("x.wav", "x");
  write("y.opus", "y");
  write_side_file("z", false);
  write("b.wav", "b");
  write_side_file("b", true);
  set_active("b");
  struct Case {
    std::string_view from, to;
    std::string text;
  };
  // Each case is refused with its own text. z.opus is blocked by z's side file alone, and b.wav is
  // busy because its side file is temporary and b is active.
  const Case cases[] = {
      {"x.wav", "x.wav", "A recording named 'x.wav' already exists"},
      {"x.wav", "y.opus", "A recording named 'y.opus' already exists"},
      {"x.wav", "z.opus", "A recording metadata file for 'z.opus' already exists"},
      {"missing.wav", "n.wav", "Recording 'missing.wav' not found"},
      {"b.wav", "n.wav", std::string(kBusyText)},
      {"x.wav", "n.mp3", "Unsupported recording file type. Expected one of: .opus, .wav"},
      // "y.wav" beside "y.opus" would share its side file.
      {"x.wav", "y.wav", "A recording named 'y.opus' already exists"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rename_recording(app, c.from, c.to).error(), c.text) << c.from << " " << c.to;
  // Everything that existed is still there, and neither target was created.
  for (auto name : {"x.wav", "y.opus", "b.wav", "z.orvel-recording.json", "b.orvel-recording.json"})
    EXPECT_TRUE(fs::exists(file(name))) << name;
  EXPECT_FALSE(fs::exists(file("n.wav")));
  EXPECT_FALSE(fs::exists(file("z.opus")));
}

TEST_F(Changes, rename_repairs_a_stale_side_file_first) {
  write("s.wav");
  write_side_file("s", true);
  write("s.processing.tmp.opus");
  // The temporary side file of an idle stem is repaired before the move, so t's side file reads as
  // finished.
  ASSERT_TRUE(rename_recording(app, "s.wav", "t.wav").has_value());
  EXPECT_FALSE(side_file("t").temporary);
  EXPECT_FALSE(fs::exists(file("s.processing.tmp.opus")));
}

TEST_F(Changes, a_target_that_appears_just_before_the_rename_is_not_overwritten) {
  write("x.wav", "mine");
  write_side_file("x", false);
  // The seam's hooks run at fixed points inside the rename, which lets a file appear between the
  // checks and the move.
  RenameSeam seam;
  seam.before_primary_rename = [&] { write("y.wav", "theirs"); };
  // The rename refuses to replace y.wav; error 17 is the file-exists error.
  EXPECT_EQ(rename_recording(app, "x.wav", "y.wav", seam).error(), "Failed to rename recording: File exists (os error 17)");
  EXPECT_EQ(read("x.wav"), "mine");
  EXPECT_EQ(read("y.wav"), "theirs");
  // Nothing moved, the side file included.
  EXPECT_TRUE(fs::exists(file("x.orvel-recording.json")));

  // Cleared so y.wav is not written again; this time the side-file move is the step that meets a
  // taken name.
  seam.before_primary_rename = {};
  seam.before_side_file_move = [&] { write_side_file("z", true, 1, "theirs"); };
  EXPECT_EQ(rename_recording(app, "x.wav", "z.wav", seam).error(),
            "Failed to rename recording metadata: File exists (os error 17). The primary rename was rolled back.");
  // The recording was moved back to x.wav, and z's newcomer side file is untouched.
  EXPECT_EQ(read("x.wav"), "mine");
  EXPECT_EQ(side_file("z").recorded_by, "theirs");
}

TEST_F(Changes, a_failed_side_file_move_rolls_the_recording_back) {
  write("x.wav", "mine");
  write_side_file("x", false);
  // A roll-back never replaces a file that took the old name meanwhile.
  RenameSeam seam;
  // Runs after the recording has moved: a new x.wav takes the old name, and y gets a side file.
  seam.before_side_file_move = [&] {
    write("x.wav", "newcomer");
    write_side_file("y", false, 1, "theirs");
  };
  EXPECT_EQ(rename_recording(app, "x.wav", "y.wav", seam).error(),
            "Failed to rename recording metadata: File exists (os error 17). Also failed to roll back the primary "
            "rename: File exists (os error 17)");
  // Both renames failed: the newcomer keeps x.wav, the recording stays under y.wav, and y's side
  // file is still theirs.
  EXPECT_EQ(read("x.wav"), "newcomer");
  EXPECT_EQ(read("y.wav"), "mine");
  EXPECT_EQ(side_file("y").recorded_by, "theirs");
}

TEST_F(Changes, delete_removes_the_recording_and_the_side_file_of_its_stem) {
  write("x.wav");
  write("x.opus");
  write_side_file("x", false);
  write("bare.wav");
  fs::create_directory(file("dir.wav"));
  write("busy.wav");
  write_side_file("busy", true);
  set_processing("busy");

  // Deleting x.opus also removes the stem's side file, even though x.wav remains.
  ASSERT_TRUE(delete_recording(app, "x.opus").has_value());
  EXPECT_FALSE(fs::exists(file("x.opus")));
  EXPECT_FALSE(fs::exists(file("x.orvel-recording.json")));
  EXPECT_TRUE(fs::exists(file("x.wav")));
  ASSERT_TRUE(delete_recording(app, "bare.wav").has_value());
  EXPECT_FALSE(fs::exists(file("bare.wav")));

  // A directory is not a recording, so it reads as not found.
  EXPECT_EQ(delete_recording(app, "dir.wav").error(), "Recording 'dir.wav' not found");
  EXPECT_EQ(delete_recording(app, "gone.wav").error(), "Recording 'gone.wav' not found");
  // busy is being processed and has a temporary side file, so it is refused.
  EXPECT_EQ(delete_recording(app, "busy.wav").error(), kBusyText);
  EXPECT_EQ(delete_recording(app, "../x.wav").error(),
            "Invalid filename. Please choose a file directly inside the Recordings folder.");
  // Nothing that was refused has been removed.
  for (auto name : {"dir.wav", "busy.wav", "busy.orvel-recording.json", "x.wav"})
    EXPECT_TRUE(fs::exists(file(name))) << name;
}

}  // namespace
}  // namespace orvel::library
