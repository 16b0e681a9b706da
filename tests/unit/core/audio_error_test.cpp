/*
 * Tests the forms an AudioError takes. In the compact command JSON, a kind that carries a device
 * side becomes a one-key map to the side's lowercase text, and any other kind becomes a bare
 * string. The debug text writes the side in parentheses and the message quoted and escaped. The
 * file also pins the enum order of the kinds, which kinds carry a side, how DeviceType reads back
 * from JSON with its exact error wording, and how join_error_messages folds further errors into a
 * primary one.
 */
#include "core/audio_error.h"
#include "core/json.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

using K = AudioErrorKind;

// One error paired with the exact text each form must produce.
struct FormCase {
  AudioError error;
  std::string json;   // compact command error form
  std::string debug;  // debug text
};

TEST(AudioError, command_json_and_debug_forms) {
  const std::vector<FormCase> cases = {
      {{K::StreamCreationFailed, DeviceType::Output, "Failed to create audio stream, was the device unplugged?"},
       R"({"code":{"StreamCreationFailed":"output"},"message":"Failed to create audio stream, was the device unplugged?"})",
       R"(AudioError { code: StreamCreationFailed(Output), message: "Failed to create audio stream, was the device unplugged?" })"},
      {{K::RecordingStopFailed, "Failed to lock recording state: poisoned lock: another task failed inside"},
       R"({"code":"RecordingStopFailed","message":"Failed to lock recording state: poisoned lock: another task failed inside"})",
       R"(AudioError { code: RecordingStopFailed, message: "Failed to lock recording state: poisoned lock: another task failed inside" })"},
      {{K::GetDevicesFailure, ""},
       R"({"code":"GetDevicesFailure","message":""})",
       R"(AudioError { code: GetDevicesFailure, message: "" })"},
      {{K::DeviceNotFound, DeviceType::Input, "say \"hi\" \\ path\nnext"},
       R"({"code":{"DeviceNotFound":"input"},"message":"say \"hi\" \\ path\nnext"})",
       R"(AudioError { code: DeviceNotFound(Input), message: "say \"hi\" \\ path\nnext" })"},
      {{K::NotificationFailed, "esc\x1b[31m tab\t cr\r"},
       R"({"code":"NotificationFailed","message":"esc\u001b[31m tab\t cr\r"})",
       R"(AudioError { code: NotificationFailed, message: "esc\u{1b}[31m tab\t cr\r" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::json::compact(c.error.to_json()), c.json);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The message reaches the interface unchanged: the JSON reads back to the same bytes.
    EXPECT_EQ(nlohmann::json::parse(c.json)["message"], c.error.message);
  }
}

TEST(AudioError, code_debug_texts_name_the_side_only_for_device_kinds) {
  struct Case {
    AudioErrorCode code;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {AudioErrorCode::on(K::DeviceDisconnected, DeviceType::Input), "DeviceDisconnected(Input)"},
      {AudioErrorCode::on(K::StreamStopFailed, DeviceType::Output), "StreamStopFailed(Output)"},
      {AudioErrorCode::plain(K::NotificationFailed), "NotificationFailed"},
      {AudioErrorCode::plain(K::RecordingStatusNotFound), "RecordingStatusNotFound"},
  };
  // AudioErrorCode::on attaches a side and ::plain leaves it out; only the former adds the
  // parenthesised side.
  for (const auto& c : cases) EXPECT_EQ(audio_error_code_debug(c.code), c.debug);

  // Members 3 to 8 carry a side, the others do not; the names are spelled as the interface expects.
  const std::vector<std::pair<K, bool>> kinds = {
      {K::GetDevicesFailure, false},      {K::SetDeviceFailure, false},       {K::RecordingStatusNotFound, false},
      {K::DeviceNotFound, true},          {K::DeviceDisconnected, true},      {K::StreamCreationFailed, true},
      {K::StreamStartFailed, true},       {K::StreamProcessingFailure, true}, {K::StreamStopFailed, true},
      {K::RecordingStartFailed, false},   {K::RecordingProcessingFailure, false},
      {K::RecordingStopFailed, false},    {K::NotificationFailed, false}};
  // Each kind's numeric value must equal its position in this list, so reordering the enum fails
  // here.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kinds[i].first), i);
    EXPECT_EQ(carries_device_type(kinds[i].first), kinds[i].second) << audio_error_kind_name(kinds[i].first);
  }
  EXPECT_EQ(audio_error_kind_name(K::RecordingProcessingFailure), "RecordingProcessingFailure");
}

TEST(DeviceType, text_debug_and_reading) {
  EXPECT_EQ(device_type_text(DeviceType::Input), "input");
  EXPECT_EQ(device_type_text(DeviceType::Output), "output");
  EXPECT_EQ(device_type_debug(DeviceType::Input), "Input");
  EXPECT_EQ(device_type_debug(DeviceType::Output), "Output");

  struct Case {
    nlohmann::json value;
    std::optional<DeviceType> type;
    std::string error;
  };
  // A lowercase string or a one-key map whose value is null is read. A capitalised name, a number,
  // a non-null payload or an empty map gives an empty optional and the error text through the
  // out-parameter.
  const std::vector<Case> cases = {
      {"input", DeviceType::Input, ""},
      {"output", DeviceType::Output, ""},
      {{{"output", nullptr}}, DeviceType::Output, ""},
      {"Input", std::nullopt, "unknown variant `Input`, expected `input` or `output`"},
      {5, std::nullopt, "invalid type: integer `5`, expected string or map"},
      {{{"input", true}}, std::nullopt, "invalid type: boolean `true`, expected unit"},
      {nlohmann::json::object(), std::nullopt, "invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) {
    // Starts empty so the test can require that a successful read leaves it empty.
    std::string error;
    EXPECT_EQ(device_type_from_json(c.value, &error), c.type) << c.value;
    EXPECT_EQ(error, c.error) << c.value;
  }
}

TEST(AudioError, join_error_messages_folds_others_and_keeps_the_code) {
  AudioError primary(K::StreamStartFailed, DeviceType::Output, "first");
  // With no other errors, the primary comes back equal and the note is not used.
  EXPECT_EQ(join_error_messages(primary, {}, "Startup cleanup also failed"), primary);

  auto joined = join_error_messages(primary,
                                    {AudioError(K::StreamStopFailed, DeviceType::Input, "second"),
                                     AudioError(K::RecordingStopFailed, "third")},
                                    "Stopping other recording streams also failed");
  EXPECT_EQ(joined.code, primary.code);
  // The note and the others' messages, joined by "; ", follow the primary's message after one
  // space; the others' codes are dropped.
  EXPECT_EQ(joined.message, "first Stopping other recording streams also failed: second; third");
}

}  // namespace
}  // namespace orvel
