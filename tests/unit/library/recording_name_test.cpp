// Which names the library commands accept, rule by rule.
#include "library/recording_name.h"

#include <gtest/gtest.h>

namespace orvel::library {
namespace {

using namespace std::string_literals;

constexpr std::string_view kEmpty = "Filename cannot be empty.";
constexpr std::string_view kNotPlain = "Invalid filename. Please choose a file directly inside the Recordings folder.";
constexpr std::string_view kCharacters = "Filename contains invalid characters from: <, >, :, \", |, ?, *";
constexpr std::string_view kReserved = "That filename is reserved for internal recording artifacts. Please choose another.";
constexpr std::string_view kType = "Unsupported recording file type. Expected one of: .opus, .wav";
constexpr std::string_view kAccepted = "";

TEST(RecordingName, rules_apply_in_order_and_read_names_as_foreign_paths) {
  struct Case {
    std::string name;
    std::string_view text;
  };
  const Case cases[] = {
      {"", kEmpty},
      {"call.wav", kAccepted},
      {"call.opus", kAccepted},
      {".wav", kAccepted},
      {".opus", kAccepted},
      {"tab\there.wav", kAccepted},  // control characters are not refused
      {"Zoë – call.opus", kAccepted},
      // Anything but one plain component, in either separator.
      {"sub/x.wav", kNotPlain},
      {"sub\\x.wav", kNotPlain},
      {"\\x.wav", kNotPlain},
      {"/x.wav", kNotPlain},
      {"C:x.wav", kNotPlain},
      {"c:\\x.wav", kNotPlain},
      {"\\\\server\\share\\x.wav", kNotPlain},
      {"//server/share/x.wav", kNotPlain},
      {"\\\\.\\COM1", kNotPlain},
      {"\\\\?\\C:\\x.wav", kNotPlain},
      {".", kNotPlain},
      {"..", kNotPlain},
      {"../x.wav", kNotPlain},
      {"./x.wav", kNotPlain},
      {".\\x.wav", kNotPlain},
      {"x/../y.wav", kNotPlain},
      {"x.wav\0.txt"s, kNotPlain},
      {"\0"s, kNotPlain},
      // A trailing separator or "." component is still one component; the type rule refuses it.
      {"x.wav/", kType},
      {"x.wav\\", kType},
      {"x.wav/.", kType},
      {"x.wav//./", kType},
      // A colon past the first two characters is no drive; the character rule refuses it.
      {"ab:c.wav", kCharacters},
      {"a|b.wav", kCharacters},
      {"a<b.wav", kCharacters},
      {"a?b.opus", kCharacters},
      {"a\"b.wav", kCharacters},
      {"a*b.wav", kCharacters},
      {"a>b.wav", kCharacters},
      // Post-processing's files and the side file are reserved, refused before the type rule
      // would refuse the JSON one and the backup.
      {"x.processing.tmp.wav", kReserved},
      {"x.processing.tmp.opus", kReserved},
      {"x.processing.balanced.tmp.wav", kReserved},
      {"x.wav.processing.backup", kReserved},
      {"x.orvel-recording.json", kReserved},
      {"x.WAV", kType},
      {"x.Opus", kType},
      {"x.mp3", kType},
      {"x.ogg", kType},
      {"x.wav.txt", kType},
      {"wav", kType},
  };
  for (const auto& c : cases) {
    const auto answer = validate_recording_filename(c.name);
    EXPECT_EQ(answer ? std::string() : answer.error(), c.text) << "name: " << c.name;
  }
}

TEST(RecordingName, stems_and_side_files_follow_the_exact_final_suffix) {
  EXPECT_EQ(recording_stem("a.b.wav"), "a.b");
  EXPECT_EQ(recording_stem("a.opus"), "a");
  EXPECT_EQ(recording_stem(".wav"), "");
  EXPECT_EQ(recording_stem("a.WAV"), std::nullopt);
  EXPECT_EQ(recording_stem("a.mp3"), std::nullopt);
  EXPECT_EQ(recording_metadata_path("/r", "a.opus"), std::filesystem::path("/r/a.orvel-recording.json"));
  EXPECT_EQ(recording_metadata_path("/r", ".wav"), std::filesystem::path("/r/.orvel-recording.json"));
  EXPECT_EQ(recording_metadata_path("/r", "a.MP3"), std::nullopt);
}

}  // namespace
}  // namespace orvel::library
