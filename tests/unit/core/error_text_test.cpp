/*
 * Checks the fixed wording of the error-text helpers: the failed_to and also_failed_to sentences,
 * single-quoted paths, join_messages and os_error_text.
 */
#include "core/error_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orvel::core {
namespace {

TEST(ErrorText, shapes) {
  // failed_to prefixes "Failed to " and puts the cause after a colon.
  EXPECT_EQ(failed_to("open WAV for analysis", "bad header"), "Failed to open WAV for analysis: bad header");
  // quoted wraps a path in single quotes and leaves spaces inside it as they are.
  EXPECT_EQ(failed_to("remove partial WAV file " + quoted(std::filesystem::path("/r/a b.wav")), "busy"),
            "Failed to remove partial WAV file '/r/a b.wav': busy");
  // also_failed_to appends a second sentence, after a period, to a message already written.
  EXPECT_EQ(also_failed_to("Failed to parse recording metadata 'x': eof", "clear recording processing state",
                           "poisoned lock: another task failed inside"),
            "Failed to parse recording metadata 'x': eof. Also failed to clear recording processing state: "
            "poisoned lock: another task failed inside");
}

TEST(ErrorText, join_messages_with_none_one_and_two_others) {
  const std::string note = "Cleanup of newly created streams also failed";
  // With no other messages, the first is returned alone and the note is left out.
  EXPECT_EQ(join_messages("first", {}, note), "first");
  std::vector<std::string> one = {"a"};
  EXPECT_EQ(join_messages("first", one, note), "first Cleanup of newly created streams also failed: a");
  std::vector<std::string> two = {"a", "b"};
  EXPECT_EQ(join_messages("first", two, note), "first Cleanup of newly created streams also failed: a; b");
}

TEST(ErrorText, os_error_text_carries_the_number) {
  // The system's text is followed by the error number. A raw errno value and a std::error_code
  // give the same shape.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace orvel::core
