// The recording being made is refused by every library entry itself, not by its callers.
#include "library/live_recording.h"

#include "library/recording_access.h"
#include "library/recording_changes.h"
#include "library/recording_preview.h"
#include "library/upload_recording.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

namespace orvel::library {
namespace {

class LiveRecording : public ::testing::Test, public test::Library {};

TEST_F(LiveRecording, every_entry_refuses_the_file_being_recorded_even_without_a_side_file) {
  write("live.wav", "RIFF");
  set_active("live");
  const std::string busy(kBusyText);
  // The upload is refused before it looks at its options: none are given.
  EXPECT_EQ(rename_recording(app, "live.wav", "mine.wav").error(), busy);
  EXPECT_EQ(delete_recording(app, "live.wav").error(), busy);
  EXPECT_EQ(preview_recording(app, "live.wav").error(), busy);
  EXPECT_EQ(upload_recording(app, UploadRegistration("live.wav"), "https://example.invalid", UploadOptions{}).error(), busy);
  EXPECT_EQ(read("live.wav"), "RIFF");
}

}  // namespace
}  // namespace orvel::library
