/*
 * Checks how the selected device ids change when devices are collapsed or the AllowMultipleDevices
 * setting is updated. collapse_device_selection is tested on its own over a table of device lists.
 * The DeviceMode fixture then registers a DeviceRefresh callback that records the sorted selected
 * ids each time it runs. Each string in refreshes is therefore a snapshot of the selection at the
 * moment of the refresh, which shows whether update_setting changed the selection before
 * refreshing.
 */
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "unit/settings/settings_fixture.h"

namespace orvel::settings {
namespace {
using Ids = std::unordered_set<std::string>;

// Both string fields of the device get the id. The two flags are passed straight through, so each
// case can set default and selected marks independently.
AudioDevice in(std::string id, bool is_default, bool selected) {
  return AudioDevice{id, id, DeviceType::Input, is_default, selected};
}
AudioDevice out(std::string id, bool is_default, bool selected) {
  return AudioDevice{id, id, DeviceType::Output, is_default, selected};
}

// In the first case, inputs a (selected) and b (default and selected) keep b, while outputs x
// (default) and y (neither) keep x. In the fourth case, with no marks at all, the first device of
// each type is kept: x for outputs and a for inputs. With no devices, every id is dropped.
TEST(CollapseDeviceSelection, keeps_one_device_per_direction) {
  const struct {
    const char* name;
    std::vector<AudioDevice> devices;
    Ids kept;
  } cases[] = {
      {"selected_default_wins", {in("a", false, true), in("b", true, true), out("x", true, false), out("y", false, false)},
       {"b", "x"}},
      {"first_selected_without_default", {in("a", false, false), in("b", false, true), in("c", false, true)}, {"b"}},
      {"default_when_nothing_selected", {out("x", false, false), out("y", true, false)}, {"y"}},
      {"first_of_type_otherwise", {out("x", false, false), out("y", false, false), in("a", false, false)}, {"a", "x"}},
      {"no_devices", {}, {}},
  };
  for (const auto& c : cases) {
    settings::SettingsStateData state;
    state.audio_devices = c.devices;
    // Every case starts with every device id selected plus "stale". "stale" names no device and is
    // in no kept set, so ids without a matching device are dropped.
    state.selected_device_ids = {"stale", "a", "b", "c", "x", "y"};
    collapse_device_selection(state);
    EXPECT_EQ(state.selected_device_ids, c.kept) << c.name;
    EXPECT_EQ(state.audio_devices, c.devices) << c.name << ": flags are left to the next selection";
  }
}

class DeviceMode : public test::SettingsFixture {
 protected:
  std::vector<std::string> refreshes;  // the selected ids each refresh saw
  std::optional<std::string> refresh_error;

  void SetUp() override {
    // Dereferencing the lock result assumes the state is not poisoned. Sorting is needed because
    // selected_device_ids is an unordered set. Without it, the joined string would depend on hash
    // order.
    app.manage(std::make_shared<DeviceRefresh>(DeviceRefresh{[this](shell::App&, settings::SettingsState& s) -> std::expected<void, AudioError> {
      auto guard = *s.lock();
      std::vector<std::string> ids(guard->selected_device_ids.begin(), guard->selected_device_ids.end());
      std::sort(ids.begin(), ids.end());
      refreshes.push_back(fmt::format("{}", fmt::join(ids, ",")));
      if (refresh_error) return std::unexpected(AudioError(AudioErrorKind::GetDevicesFailure, *refresh_error));
      return {};
    }}));
    // Devices a, b and x carry a selected mark, but only x starts out in the selected ids. The
    // tests below can then tell adding and collapsing apart.
    auto guard = *state.lock();
    guard->audio_devices = {in("a", false, true), in("b", true, true), out("x", false, true)};
    guard->selected_device_ids = {"x"};
  }
};

// Turning the mode on adds every device with a selected mark to the existing x, so the single
// refresh sees a, b and x.
TEST_F(DeviceMode, turning_multiple_devices_on_adds_the_marked_devices_then_refreshes) {
  ASSERT_TRUE(update_setting(app, state, SettingKey::AllowMultipleDevices, true));
  EXPECT_EQ(refreshes, std::vector<std::string>{"a,b,x"});
}

// Collapsing keeps b among the inputs because it is both default and selected, and keeps x as the
// only output. The refresh sees "b,x", so the collapse ran first.
TEST_F(DeviceMode, turning_it_off_collapses_before_the_refresh) {
  ASSERT_TRUE(update_setting(app, state, SettingKey::AllowMultipleDevices, false));
  EXPECT_EQ(refreshes, std::vector<std::string>{"b,x"});
}

// A string value neither adds nor collapses, so the refresh sees only x. The refresh error is
// prefixed for the caller, yet the stored value remains "yes".
TEST_F(DeviceMode, a_text_value_only_refreshes_and_a_failed_refresh_keeps_the_value) {
  refresh_error = "no server";
  auto answer = update_setting(app, state, SettingKey::AllowMultipleDevices, std::string("yes"));
  EXPECT_EQ(answer.error(), "Failed to refresh audio devices: no server");
  EXPECT_EQ(refreshes, std::vector<std::string>{"x"});
  EXPECT_EQ(get_setting_value(app, state, SettingKey::AllowMultipleDevices), SettingValue(std::string("yes")));
}

}  // namespace
}  // namespace orvel::settings
