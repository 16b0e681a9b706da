#include "audio/backend/pulse_connection.h"
#include "audio/device_watcher.h"
#include "audio/devices.h"
#include "private_pulse.h"
#include "shell/headless_app.h"
#include "support/pulse_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvel::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const AudioDevice* find(const std::vector<AudioDevice>& devices, std::string_view id) {
  for (const auto& d : devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

TEST(PulseDevices, lists_sources_without_monitors_then_sinks_with_descriptions) {
  ASSERT_TRUE(test::pulse_available());
  test::PulseModule headset("module-null-sink", "sink_name=enum_headset sink_properties=device.description=Headset");
  auto devices = list_pulse_devices();
  ASSERT_TRUE(devices) << devices.error().debug();

  const AudioDevice* mic = find(*devices, "mic");
  const AudioDevice* speakers = find(*devices, "speakers");
  const AudioDevice* added = find(*devices, "enum_headset");
  ASSERT_TRUE(mic && speakers && added);
  EXPECT_EQ(*mic, (AudioDevice{"Microphone", "mic", DeviceType::Input, true, false}));
  EXPECT_EQ(*speakers, (AudioDevice{"Speakers", "speakers", DeviceType::Output, true, false}));
  EXPECT_EQ(*added, (AudioDevice{"Headset", "enum_headset", DeviceType::Output, false, false}));
  bool outputs_started = false;
  for (const auto& d : *devices) {
    EXPECT_EQ(d.id.find(".monitor"), std::string::npos) << d.id;
    if (d.type == DeviceType::Output) outputs_started = true;
    EXPECT_FALSE(outputs_started && d.type == DeviceType::Input) << "inputs come first";
  }

  settings::SettingsState state;
  ASSERT_TRUE(refresh_audio_devices(state));
  auto json = get_audio_devices(state);
  ASSERT_TRUE(json);
  bool mic_seen = false;
  for (const auto& entry : *json) {
    if (entry["id"] != "mic") continue;
    mic_seen = true;
    EXPECT_EQ(entry.dump(), R"({"name":"Microphone","id":"mic","type":"input","is_default":true,"is_selected":true})");
  }
  EXPECT_TRUE(mic_seen);
}

TEST(PulseDevices, a_new_default_sink_moves_is_default) {
  test::PrivatePulse pulse;
  test::pactl({"set-default-sink", "headset"});
  auto devices = list_pulse_devices();
  ASSERT_TRUE(devices) << devices.error().debug();
  EXPECT_FALSE(find(*devices, "speakers")->is_default);
  EXPECT_TRUE(find(*devices, "headset")->is_default);
}

TEST(PulseDevices, a_monitor_as_default_source_is_no_default_capture_device) {
  test::PrivatePulse pulse;
  test::pactl({"set-default-source", "speakers.monitor"});
  auto devices = list_pulse_devices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().code, AudioErrorCode::plain(AudioErrorKind::GetDevicesFailure));
  EXPECT_TRUE(devices.error().message.starts_with("Failed to get WASAPI default device: ")) << devices.error().message;
}

TEST(PulseDevices, a_server_that_never_answers_fails_within_the_time_out) {
  test::SilentServer silent;
  setenv("PULSE_SERVER", silent.address().c_str(), 1);
  settings::SettingsState state;
  const auto started = Clock::now();
  auto refreshed = refresh_audio_devices(state);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().code, AudioErrorCode::plain(AudioErrorKind::GetDevicesFailure));
  EXPECT_TRUE(refreshed.error().message.starts_with("Failed to create WASAPI device enumerator: "))
      << refreshed.error().message;
  EXPECT_LT(took, backend::kServerTimeout + 1500ms);
}

// ---- the watcher ----------------------------------------------------------------------------------

struct Watched {
  test::PrivatePulse pulse;
  shell::HeadlessApp app;
  std::shared_ptr<settings::SettingsState> state = std::make_shared<settings::SettingsState>();
  std::shared_ptr<DeviceNotifierHandle> notifier;

  Watched() {
    app.manage(state);
    EXPECT_TRUE(refresh_audio_devices(*state));
    notifier = start_device_notifier(app);
    std::this_thread::sleep_for(300ms);  // subscribed
  }
  std::size_t changes() const { return app.events_named("audio:device-changed").size(); }
  // Waits for the first change event; the time it was seen.
  std::optional<Clock::time_point> wait_for_change(std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (changes() > 0) return Clock::now();
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

TEST(DeviceWatcher, a_burst_of_changes_gives_one_event_after_the_quiet_period) {
  Watched watched;
  std::vector<test::PulseModule> sinks;
  Clock::time_point last;
  for (int i = 0; i < 10; ++i) {
    sinks.emplace_back("module-null-sink", "sink_name=burst" + std::to_string(i));
    last = Clock::now();
    std::this_thread::sleep_for(100ms);
  }
  auto seen = watched.wait_for_change(10s);
  ASSERT_TRUE(seen);
  EXPECT_GE(*seen - last, kDeviceQuietPeriod);
  std::this_thread::sleep_for(kDeviceQuietPeriod + 1500ms);
  EXPECT_EQ(watched.changes(), 1u);
  EXPECT_TRUE(find((*watched.state->lock())->audio_devices, "burst9"));
  watched.notifier.reset();  // before the sinks go, so their removal starts no worker
}

TEST(DeviceWatcher, a_volume_change_is_ignored) {
  Watched watched;
  test::pactl({"set-sink-volume", "speakers", "50%"});
  test::pactl({"set-source-mute", "mic", "1"});
  EXPECT_FALSE(watched.wait_for_change(kDeviceQuietPeriod + 1500ms));
}

TEST(DeviceWatcher, a_server_gone_before_the_refresh_gives_the_info_notice_and_no_event) {
  Watched watched;
  { test::PulseModule sink("module-null-sink", "sink_name=short_lived"); }
  std::this_thread::sleep_for(200ms);
  watched.pulse.kill();
  const auto deadline = Clock::now() + 10s;
  while (watched.app.events_named("send-error").empty() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  auto notices = watched.app.events_named("send-error");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].payload["level"], "info");
  EXPECT_TRUE(notices[0].payload["message"].get<std::string>().starts_with(
      "Error getting audio devices: AudioError { code: GetDevicesFailure, message: \"Failed to create WASAPI device "
      "enumerator: "))
      << notices[0].payload.dump();
  EXPECT_EQ(watched.changes(), 0u);
}

TEST(DeviceWatcher, a_restarted_server_is_watched_again_after_a_refresh) {
  Watched watched;
  watched.pulse.kill();
  std::this_thread::sleep_for(500ms);
  watched.pulse.restart();
  ASSERT_TRUE(watched.wait_for_change(10s));
  watched.app.clear_events();
  test::PulseModule sink("module-null-sink", "sink_name=after_restart");
  ASSERT_TRUE(watched.wait_for_change(10s));
  EXPECT_TRUE(find((*watched.state->lock())->audio_devices, "after_restart"));
  watched.notifier.reset();
}

TEST(DeviceWatcher, releasing_the_handle_stops_and_joins_the_notifier) {
  Watched watched;
  const auto started = Clock::now();
  watched.notifier.reset();
  EXPECT_LT(Clock::now() - started, 2s);
}

}  // namespace
}  // namespace orvel::audio
