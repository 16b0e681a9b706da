/*
 * Integration tests for device listing and the device-change watcher, run against a live
 * PulseAudio-compatible server. The listing cases call list_pulse_devices and
 * refresh_audio_devices in several settings: on the shared daemon, on a PrivatePulse whose
 * defaults they change, or with PULSE_SERVER pointed at a SilentServer. The watcher cases build a
 * Watched bundle, which refreshes the state once, starts the notifier and then keeps changing a
 * volume until the watcher logs an ignored notification. Each watcher test therefore begins
 * already subscribed, then counts app events and log lines to check debouncing, ignoring, failure
 * notices and reconnection.
 */
#include "audio/backend/pulse_connection.h"
#include "audio/device_watcher.h"
#include "audio/devices.h"
#include "private_pulse.h"
#include "shell/headless_app.h"
#include "support/pulse_fixture.h"
#include "support/wait.h"
#include "unit/audio/log_capture.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvel::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Linear search by id. It returns a pointer into the vector, which stays usable only while that
// vector is unchanged, or nullptr when no entry has the id.
const AudioDevice* find(const std::vector<AudioDevice>& devices, std::string_view id) {
  for (const auto& d : devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

TEST(PulseDevices, lists_sources_without_monitors_then_sinks_with_descriptions) {
  // This case uses the shared daemon rather than a private one. It expects that daemon to already
  // provide "mic" and "speakers" as defaults, and adds only its own sink.
  ASSERT_TRUE(test::pulse_available());
  // The sink lives only for this scope. Its description becomes the listed name, and it is not a
  // default, hence is_default false below.
  test::PulseModule headset("module-null-sink", "sink_name=enum_headset sink_properties=device.description=Headset");
  auto devices = list_pulse_devices();
  ASSERT_TRUE(devices) << devices.error().debug();

  const AudioDevice* mic = find(*devices, "mic");
  const AudioDevice* speakers = find(*devices, "speakers");
  const AudioDevice* added = find(*devices, "enum_headset");
  ASSERT_TRUE(mic && speakers && added);
  // The last two fields are is_default and is_selected, in the order the JSON below shows. The raw
  // listing marks nothing selected.
  EXPECT_EQ(*mic, (AudioDevice{"Microphone", "mic", DeviceType::Input, true, false}));
  EXPECT_EQ(*speakers, (AudioDevice{"Speakers", "speakers", DeviceType::Output, true, false}));
  EXPECT_EQ(*added, (AudioDevice{"Headset", "enum_headset", DeviceType::Output, false, false}));
  // Once the first output has been seen, any later input fails the check, so the list must be all
  // inputs and then all outputs. Monitor sources must not appear anywhere in it.
  bool outputs_started = false;
  for (const auto& d : *devices) {
    EXPECT_EQ(d.id.find(".monitor"), std::string::npos) << d.id;
    if (d.type == DeviceType::Output) outputs_started = true;
    EXPECT_FALSE(outputs_started && d.type == DeviceType::Input) << "inputs come first";
  }

  // A fresh state: the refresh stores the list in it, and get_audio_devices renders it as JSON,
  // where the default microphone comes out selected.
  settings::SettingsState state;
  ASSERT_TRUE(refresh_audio_devices(state));
  auto json = get_audio_devices(state);
  ASSERT_TRUE(json);
  bool mic_seen = false;
  for (const auto& entry : *json) {
    if (entry["id"] != "mic") continue;
    mic_seen = true;
    // Comparing the whole dump fixes the key order, the spelling of "input" and both flags.
    EXPECT_EQ(entry.dump(), R"({"name":"Microphone","id":"mic","type":"input","is_default":true,"is_selected":true})");
  }
  EXPECT_TRUE(mic_seen);
}

TEST(PulseDevices, a_new_default_sink_moves_is_default) {
  // A private server, because moving the default sink on the shared daemon would disturb other
  // tests.
  test::PrivatePulse pulse;
  test::pactl({"set-default-sink", "headset"});
  auto devices = list_pulse_devices();
  ASSERT_TRUE(devices) << devices.error().debug();
  // Dereferenced without a check because start() loads both "speakers" and "headset".
  EXPECT_FALSE(find(*devices, "speakers")->is_default);
  EXPECT_TRUE(find(*devices, "headset")->is_default);
}

TEST(PulseDevices, a_side_without_a_default_still_lists_every_device) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> commands;
    std::vector<AudioDevice> want;
  };
  // In the first case the default source is the speakers' monitor, which is never listed, so no
  // input is default while speakers stays the default output. In the second case the microphone's
  // module is unloaded, leaving outputs only.
  const std::vector<Case> cases = {
      {"a monitor as the default source",
       {{"set-default-source", "speakers.monitor"}},
       {{"Microphone", "mic", DeviceType::Input, false, false},
        {"Speakers", "speakers", DeviceType::Output, true, false},
        {"Headset", "headset", DeviceType::Output, false, false}}},
      {"no microphone at all",
       {{"unload-module", "module-null-source"}},
       {{"Speakers", "speakers", DeviceType::Output, true, false},
        {"Headset", "headset", DeviceType::Output, false, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop, so each case gets a new server and the previous one is destroyed,
    // which restores PULSE_SERVER.
    test::PrivatePulse pulse;
    for (const auto& command : c.commands) test::pactl(command);
    auto devices = list_pulse_devices();
    ASSERT_TRUE(devices) << devices.error().debug();
    EXPECT_EQ(*devices, c.want);
  }
}

TEST(PulseDevices, a_server_that_never_answers_fails_within_the_time_out) {
  // The socket accepts the connection but never replies, so only the enumerator's connect time-out
  // can end the refresh.
  test::SilentServer silent;
  setenv("PULSE_SERVER", silent.address().c_str(), 1);
  settings::SettingsState state;
  const auto started = Clock::now();
  auto refreshed = refresh_audio_devices(state);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(refreshed);
  // A hung server must be reported as a device-listing failure, not as some other kind of error.
  EXPECT_EQ(refreshed.error().code, AudioErrorCode::plain(AudioErrorKind::GetDevicesFailure));
  EXPECT_TRUE(refreshed.error().message.starts_with("Failed to create PulseAudio device enumerator: "))
      << refreshed.error().message;
  EXPECT_LT(took, test::kPatience);  // the server never answers: without the time-out, never
}

// ---- the watcher ----------------------------------------------------------------------------------

constexpr const char* kIgnored = "Ignoring Windows audio endpoint property change notification";
// Exact messages that the Watched counters match, so any change to the watcher's wording changes
// these counts.
constexpr const char* kQueued = "Queued Windows audio device change notification";

// Members are built in declaration order: the server comes first, so PULSE_SERVER already points
// at it when the refresh runs. They are destroyed in reverse, so the notifier goes first and the
// server last.
struct Watched {
  test::PrivatePulse pulse;
  test::LogCapture log;
  shell::HeadlessApp app;
  // Shared, so the app can manage the same state that listed() reads.
  std::shared_ptr<settings::SettingsState> state = std::make_shared<settings::SettingsState>();
  std::shared_ptr<DeviceNotifierHandle> notifier;

  Watched() {
    app.manage(state);
    // Refreshed before the notifier starts, so listed() already sees the server's initial devices.
    EXPECT_TRUE(refresh_audio_devices(*state));
    notifier = start_device_notifier(app);
    // Subscribed once a volume change (which changes no device) reaches the watcher.
    int volume = 50;
    EXPECT_TRUE(test::wait_until([&] {
      // The volume goes 51%, 52%, … and wraps modulo 100. Each call is therefore a real change,
      // repeated until one ignored notice shows up.
      test::pactl({"set-sink-volume", "headset", std::to_string(++volume % 100) + "%"});
      return ignored() > 0;
    }));
  }
  // Counts events emitted by the app under this exact name, not log lines.
  std::size_t changes() const { return app.events_named("audio:device-changed").size(); }
  std::size_t ignored() const { return log.with_message(kIgnored).size(); }
  std::size_t queued() const { return log.with_message(kQueued).size(); }
  // The lock is held only until the end of the full expression, which is long enough for the
  // search.
  bool listed(std::string_view id) const { return find((*state->lock())->audio_devices, id) != nullptr; }
  // Waits for a change event; the time it was seen.
  std::optional<Clock::time_point> wait_for_change() const {
    // If wait_until gives up, the result is nullopt. The returned time is when the poll noticed
    // the event, at or after its emission.
    if (!test::wait_until([&] { return changes() > 0; })) return std::nullopt;
    return Clock::now();
  }
};

TEST(DeviceWatcher, a_burst_of_changes_gives_one_event_after_the_quiet_period) {
  Watched watched;
  std::vector<test::PulseModule> sinks;
  Clock::time_point last;
  // Ten sinks are loaded back to back, and last holds the time just after the final load.
  for (int i = 0; i < 10; ++i) {
    sinks.emplace_back("module-null-sink", "sink_name=burst" + std::to_string(i));
    last = Clock::now();
  }
  auto seen = watched.wait_for_change();
  ASSERT_TRUE(seen);
  // The event must come no sooner than the quiet period after the last change, so one burst
  // collapses into a single event.
  EXPECT_GE(*seen - last, kDeviceQuietPeriod);
  EXPECT_TRUE(watched.listed("burst9"));
  // One more change later gives the second event: none came from the burst in between.
  sinks.emplace_back("module-null-sink", "sink_name=after_burst");
  // Waits for at least two events, then requires exactly two: one for the burst and one for
  // after_burst.
  ASSERT_TRUE(test::wait_until([&] { return watched.listed("after_burst") && watched.changes() >= 2; }));
  EXPECT_EQ(watched.changes(), 2u);
  watched.notifier.reset();  // before the sinks go, so their removal starts no worker
}

TEST(DeviceWatcher, a_volume_change_is_ignored) {
  Watched watched;
  // Taken as a baseline because the constructor's probing has already logged ignored notices.
  const std::size_t ignored_before = watched.ignored();
  test::pactl({"set-sink-volume", "speakers", "50%"});
  test::pactl({"set-source-mute", "mic", "1"});
  // The watcher has seen both, and queued nothing for them.
  ASSERT_TRUE(test::wait_until([&] { return watched.ignored() >= ignored_before + 2; }));
  // Mute and volume changes must produce neither a queued notification nor an event.
  EXPECT_EQ(watched.queued(), 0u);
  EXPECT_EQ(watched.changes(), 0u);
}

TEST(DeviceWatcher, a_server_gone_before_the_refresh_gives_the_info_notice_and_no_event) {
  Watched watched;
  { test::PulseModule sink("module-null-sink", "sink_name=short_lived"); }
  ASSERT_TRUE(test::wait_until([&] { return watched.queued() >= 2; }));  // added, then removed
  // Killed only after both notifications are queued, so the refresh they trigger finds no server.
  watched.pulse.kill();
  ASSERT_TRUE(test::wait_until([&] { return !watched.app.events_named("send-error").empty(); }));
  auto notices = watched.app.events_named("send-error");
  // Two queued notifications yield exactly one notice, at info level, and no change event.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].payload["level"], "info");
  EXPECT_TRUE(notices[0].payload["message"].get<std::string>().starts_with(
      "Error getting audio devices: Failed to create PulseAudio device enumerator: "))
      << notices[0].payload.dump();
  EXPECT_EQ(watched.changes(), 0u);
}

TEST(DeviceWatcher, a_restarted_server_is_watched_again_after_a_refresh) {
  Watched watched;
  // After the kill, the test waits for the watcher's lost-connection log line before bringing the
  // server back.
  watched.pulse.kill();
  ASSERT_TRUE(test::wait_until([&] {
    return !watched.log.with_message("Audio server connection lost; device notifications resume when it returns").empty();
  }));
  watched.pulse.restart();
  // The first event after the restart comes without any device change made by the test.
  ASSERT_TRUE(watched.wait_for_change());
  // Cleared so that the next wait_for_change sees only the after_restart event.
  watched.app.clear_events();
  test::PulseModule sink("module-null-sink", "sink_name=after_restart");
  ASSERT_TRUE(watched.wait_for_change());
  EXPECT_TRUE(find((*watched.state->lock())->audio_devices, "after_restart"));
  // Released while the sink still exists, before its scope ends.
  watched.notifier.reset();
}

TEST(DeviceWatcher, releasing_the_handle_stops_and_joins_the_notifier) {
  Watched watched;
  const auto started = Clock::now();
  // Releasing the last handle must stop the watcher thread and join it.
  watched.notifier.reset();
  EXPECT_LT(Clock::now() - started, test::kPatience);  // the stop reaches the thread and it ends
}

}  // namespace
}  // namespace orvel::audio
