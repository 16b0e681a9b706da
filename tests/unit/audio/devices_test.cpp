/*
 * Tests device selection and the device commands on the settings state. In single mode
 * select_devices picks one device per type: the saved id, else the default, else the first listed.
 * It then rewrites the saved ids to match. In multiple mode it selects the listed devices whose
 * ids are saved and keeps the ids as they are. The commands map a poisoned lock to their own error
 * kind, and refresh_devices_until_stable enumerates with doubling pauses until two lists agree.
 */
#include "audio/devices.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

namespace orvel::audio {
namespace {

// Builds an unselected input device named after its id; out builds the output twin.
AudioDevice in(std::string id, bool is_default = false) {
  return {"Name " + id, std::move(id), DeviceType::Input, is_default, false};
}
AudioDevice out(std::string id, bool is_default = false) {
  return {"Name " + id, std::move(id), DeviceType::Output, is_default, false};
}

// Ids of the selected devices in list order, so the tests check order too.
std::vector<std::string> selected(const std::vector<AudioDevice>& devices) {
  std::vector<std::string> ids;
  for (const auto& d : devices) {
    if (d.is_selected) ids.push_back(d.id);
  }
  return ids;
}

using Ids = std::unordered_set<std::string>;

// One scenario: the listed devices, the saved ids before the call, the mode, and the selected and
// saved ids expected after.
struct SelectionCase {
  const char* name;
  std::vector<AudioDevice> devices;
  Ids saved;
  bool multiple;
  std::vector<std::string> want_selected;
  Ids want_ids;
};

TEST(DeviceSelection, follows_the_rules_for_single_and_multiple_device_mode) {
  const std::vector<SelectionCase> cases = {
      {"first start picks both defaults", {in("mic", true), out("a"), out("b", true)}, {}, false, {"mic", "b"},
       {"mic", "b"}},
      {"a saved choice wins over the default", {in("mic", true), out("a"), out("b", true)}, {"a"}, false,
       {"mic", "a"}, {"mic", "a"}},
      {"an unplugged saved output falls back to the default and is forgotten",
       {in("mic", true), out("b", true)}, {"mic", "gone"}, false, {"mic", "b"}, {"mic", "b"}},
      {"no default in a type selects its first device", {in("m1"), in("m2"), out("b", true)}, {}, false,
       {"m1", "b"}, {"m1", "b"}},
      {"a type without devices selects nothing", {out("b", true)}, {"mic"}, false, {"b"}, {"b"}},
      {"a saved id of one type does not block the default of the other", {in("mic", true), out("a"), out("b", true)},
       {"mic"}, false, {"mic", "b"}, {"mic", "b"}},
      {"multi-device mode with an empty set selects nothing", {in("mic", true), out("b", true)}, {}, true, {}, {}},
      {"multi-device mode keeps ids of absent devices", {in("mic", true), out("b", true)}, {"b", "gone"}, true,
       {"b"}, {"b", "gone"}},
      {"multi-device mode reselects a returning device", {in("mic", true), out("gone"), out("b", true)},
       {"b", "gone"}, true, {"gone", "b"}, {"b", "gone"}},
  };
  // In single mode an absent saved id is dropped and replaced by the default: saved {mic, gone}
  // with only output b gives selected mic and b, and saved {mic, b}.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto devices = c.devices;
    auto ids = c.saved;
    // Works on copies, so each case starts from its own data.
    select_devices(devices, ids, c.multiple);
    EXPECT_EQ(selected(devices), c.want_selected);
    EXPECT_EQ(ids, c.want_ids);
  }
}

TEST(DeviceSelection, unplugged_choice_is_not_reselected_when_it_returns_in_single_mode) {
  Ids ids = {"mic", "usb"};
  std::vector<AudioDevice> without = {in("mic", true), out("b", true)};
  // This first call drops the absent usb from the ids, so when usb is listed again the default b
  // keeps its place.
  select_devices(without, ids, false);
  std::vector<AudioDevice> with = {in("mic", true), out("usb"), out("b", true)};
  select_devices(with, ids, false);
  EXPECT_EQ(selected(with), (std::vector<std::string>{"mic", "b"}));
}

// A setting record with only the AllowMultipleDevices key and the given value; the other fields
// are left empty.
settings::Setting allow_multiple(std::optional<settings::SettingValue> value) {
  return {settings::SettingKey::AllowMultipleDevices, "", "", settings::SettingType::Boolean, std::move(value), {}};
}

TEST(DeviceSelection, multiple_mode_only_for_a_boolean_true_in_the_cache) {
  EXPECT_FALSE(multiple_devices_allowed({}));
  EXPECT_FALSE(multiple_devices_allowed({allow_multiple(std::nullopt)}));
  // A string "true" does not count; only a boolean true turns multiple mode on.
  EXPECT_FALSE(multiple_devices_allowed({allow_multiple(settings::SettingValue(std::string("true")))}));
  EXPECT_FALSE(multiple_devices_allowed({allow_multiple(settings::SettingValue(false))}));
  EXPECT_TRUE(multiple_devices_allowed({allow_multiple(settings::SettingValue(true))}));
}

TEST(DeviceSelection, apply_reads_the_mode_from_the_settings_cache) {
  settings::SettingsState state;
  {
    auto guard = state.lock();
    (*guard)->settings = {allow_multiple(settings::SettingValue(true))};
    (*guard)->selected_device_ids = {"gone"};
  }
  // The cache selects multiple mode, and gone is not listed, so nothing is selected and the id is
  // kept.
  ASSERT_TRUE(apply_device_selection(state, {in("mic", true), out("b", true)}));
  auto guard = state.lock();
  EXPECT_EQ(selected((*guard)->audio_devices), std::vector<std::string>{});
  EXPECT_EQ((*guard)->selected_device_ids, Ids{"gone"});
}

// An exception thrown while the guard is held leaves the state poisoned for every later lock.
void poison(settings::SettingsState& state) {
  try {
    auto guard = state.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
}

TEST(DeviceCommands, poisoned_state_gives_each_command_its_code) {
  settings::SettingsState state;
  poison(state);
  // All four commands report the same text and differ only in kind: GetDevicesFailure for reading
  // and applying, SetDeviceFailure for changes.
  const std::string text = "Failed to lock state: poisoned lock: another task failed inside";
  auto apply = apply_device_selection(state, {in("mic", true)});
  ASSERT_FALSE(apply);
  EXPECT_EQ(apply.error(), AudioError(AudioErrorKind::GetDevicesFailure, text));
  EXPECT_EQ(get_audio_devices(state).error(), AudioError(AudioErrorKind::GetDevicesFailure, text));
  EXPECT_EQ(set_selected_device(state, "x", DeviceType::Input).error(),
            AudioError(AudioErrorKind::SetDeviceFailure, text));
  EXPECT_EQ(toggle_selected_device(state, "x").error(), AudioError(AudioErrorKind::SetDeviceFailure, text));
}

TEST(DeviceCommands, get_audio_devices_answers_records_in_field_order) {
  settings::SettingsState state;
  // With no devices applied the answer is an empty JSON array.
  EXPECT_EQ(get_audio_devices(state)->dump(), "[]");
  ASSERT_TRUE(apply_device_selection(state, {{"Microphone", "mic", DeviceType::Input, true, false},
                                             {"Speakers", "speakers", DeviceType::Output, true, false}}));
  // Keys appear in field order, and the type is written in lower case.
  EXPECT_EQ(get_audio_devices(state)->dump(),
            R"([{"name":"Microphone","id":"mic","type":"input","is_default":true,"is_selected":true},)"
            R"({"name":"Speakers","id":"speakers","type":"output","is_default":true,"is_selected":true}])");
}

TEST(DeviceCommands, set_selected_device_touches_one_type_and_keeps_unknown_ids) {
  settings::SettingsState state;
  ASSERT_TRUE(apply_device_selection(state, {in("mic", true), out("a"), out("b", true)}));
  ASSERT_TRUE(set_selected_device(state, "a", DeviceType::Output));
  {
    auto guard = state.lock();
    EXPECT_EQ(selected((*guard)->audio_devices), (std::vector<std::string>{"mic", "a"}));
    // Choosing a switches the output in both the list and the ids, and b is removed from the ids.
    EXPECT_EQ((*guard)->selected_device_ids, (Ids{"mic", "a"}));
  }
  // An unlisted id still replaces the output choice, so no output stays selected, mic is untouched
  // and unlisted is stored.
  ASSERT_TRUE(set_selected_device(state, "unlisted", DeviceType::Output));
  auto guard = state.lock();
  EXPECT_EQ(selected((*guard)->audio_devices), (std::vector<std::string>{"mic"}));
  EXPECT_EQ((*guard)->selected_device_ids, (Ids{"mic", "unlisted"}));
}

TEST(DeviceCommands, toggle_flips_listed_and_unlisted_ids) {
  settings::SettingsState state;
  ASSERT_TRUE(apply_device_selection(state, {in("mic", true), out("b", true)}));
  // Reads a copy of the saved ids under a fresh lock on each call.
  auto ids = [&] { return (*state.lock())->selected_device_ids; };
  ASSERT_TRUE(toggle_selected_device(state, "b"));
  EXPECT_EQ(ids(), Ids{"mic"});
  EXPECT_FALSE((*state.lock())->audio_devices[1].is_selected);
  ASSERT_TRUE(toggle_selected_device(state, "b"));
  EXPECT_EQ(ids(), (Ids{"mic", "b"}));
  EXPECT_TRUE((*state.lock())->audio_devices[1].is_selected);
  // Ids of absent devices are toggled in and out of the set as well.
  ASSERT_TRUE(toggle_selected_device(state, "elsewhere"));
  EXPECT_EQ(ids(), (Ids{"mic", "b", "elsewhere"}));
  ASSERT_TRUE(toggle_selected_device(state, "elsewhere"));
  EXPECT_EQ(ids(), (Ids{"mic", "b"}));
}

TEST(AudioDeviceForms, debug_form_quotes_texts_and_names_the_type) {
  std::vector<AudioDevice> devices = {{"Mic \"1\"", "a\\b", DeviceType::Input, true, false},
                                      {"S", "s", DeviceType::Output, false, true}};
  // Quotes and backslashes inside texts are escaped, and the type appears by name.
  EXPECT_EQ(devices_debug(devices),
            R"([AudioDevice { name: "Mic \"1\"", id: "a\\b", type: Input, is_default: true, is_selected: false }, )"
            R"(AudioDevice { name: "S", id: "s", type: Output, is_default: false, is_selected: true }])");
}

// ---- settling -------------------------------------------------------------------------------------

struct Script {
  // Answers are handed out in order, one for each enumeration.
  explicit Script(std::vector<DeviceList> script) : answers(script.begin(), script.end()) {}
  std::deque<DeviceList> answers;
  int calls = 0;
  std::vector<long> pauses;
  // The enumerator captures this, so the Script must outlive it.
  DeviceEnumerator enumerator() {
    return [this] {
      ++calls;
      auto next = answers.front();
      answers.pop_front();
      return next;
    };
  }
  // Records each requested pause in milliseconds instead of sleeping.
  Pause pause() {
    return [this](std::chrono::milliseconds d) { pauses.push_back(static_cast<long>(d.count())); };
  }
};

// A failed enumeration carrying the given message.
DeviceList failure(std::string text) { return std::unexpected(AudioError(AudioErrorKind::GetDevicesFailure, text)); }

TEST(Settling, stops_when_two_enumerations_agree) {
  Script script({DeviceList{{in("mic", true)}}, DeviceList{{in("mic", true)}}});
  settings::SettingsState state;
  ASSERT_TRUE(refresh_devices_until_stable(state, script.enumerator(), script.pause()));
  EXPECT_EQ(script.calls, 2);
  // Two calls, with one 250 ms pause between them.
  EXPECT_EQ(script.pauses, std::vector<long>{250});
  EXPECT_EQ((*state.lock())->audio_devices.size(), 1u);
}

TEST(Settling, a_reordered_list_does_not_agree_and_a_changing_list_is_applied_as_last_seen) {
  const auto ab = DeviceList{{in("a", true), in("b")}};
  const auto ba = DeviceList{{in("b"), in("a", true)}};
  Script script({ab, ba, ab, ba});
  settings::SettingsState state;
  ASSERT_TRUE(refresh_devices_until_stable(state, script.enumerator(), script.pause()));
  EXPECT_EQ(script.calls, 4);
  // Pauses double from 250 ms; the refresh stops after the fourth enumeration without agreement
  // and applies the last list, ba, so b comes first.
  EXPECT_EQ(script.pauses, (std::vector<long>{250, 500, 1000}));
  EXPECT_EQ((*state.lock())->audio_devices[0].id, "b");
}

TEST(Settling, a_changed_default_flag_does_not_agree) {
  // The same id with a different default flag counts as a change, and the second and third lists
  // agree.
  Script script({DeviceList{{out("s", true)}}, DeviceList{{out("s", false)}}, DeviceList{{out("s", false)}}});
  settings::SettingsState state;
  ASSERT_TRUE(refresh_devices_until_stable(state, script.enumerator(), script.pause()));
  EXPECT_EQ(script.calls, 3);
}

TEST(Settling, failures_keep_the_last_good_list_or_give_the_last_error) {
  {
    Script script({DeviceList{{in("a", true)}}, failure("1"), failure("2"), failure("3")});
    settings::SettingsState state;
    // A good list followed by three failures: the good list is applied and the call succeeds.
    ASSERT_TRUE(refresh_devices_until_stable(state, script.enumerator(), script.pause()));
    EXPECT_EQ((*state.lock())->audio_devices[0].id, "a");
  }
  {
    Script script({failure("1"), DeviceList{{in("a", true)}}, DeviceList{{in("a", true)}}});
    settings::SettingsState state;
    ASSERT_TRUE(refresh_devices_until_stable(state, script.enumerator(), script.pause()));
    // A failure does not pair with the list after it; the good lists from calls 2 and 3 agree.
    EXPECT_EQ(script.calls, 3);
  }
  {
    Script script({failure("1"), failure("2"), failure("3"), failure("4")});
    settings::SettingsState state;
    (*state.lock())->audio_devices = {in("old", true)};
    auto result = refresh_devices_until_stable(state, script.enumerator(), script.pause());
    ASSERT_FALSE(result);
    // When every enumeration fails, the last error is returned and the devices already in the
    // state are left as they were.
    EXPECT_EQ(result.error().message, "4");
    EXPECT_EQ((*state.lock())->audio_devices[0].id, "old");
  }
}

}  // namespace
}  // namespace orvel::audio
