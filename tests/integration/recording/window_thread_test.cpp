// The window's thread stays free while recording commands wait on devices: on the GTK shell with
// its real main loop and window (with the page), each command is handed to the dispatcher by the loop, as the
// page's calls are, while a 5 ms timer on that loop notes the longest the loop's thread was held.
// Starting with an idle output, adding three microphones that deliver nothing for seconds, and
// stopping while a vanished output is being replaced each leave the loop turning, and the live
// spectrum keeps coming meanwhile.
#include "audio/devices.h"
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "private_pulse.h"
#include "recorder_harness.h"
#include "settings/settings_state.h"
#include "shell/embedded_assets.h"
#include "shell/generated_context.h"
#include "shell/gtk/gtk_app.h"
#include "support/pulse_fixture.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvel::recording {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using shell::Json;

constexpr auto kLongestTurn = 100ms;
constexpr auto kLongestSpectrumGap = 500ms;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// How long the main loop went without running its 5 ms timer since restart(), once it has run
// again: the longest such wait, and the longest that the loop's own thread was held for, which
// leaves out the time the thread stood ready while every core ran something else (a busy machine
// delays a waking thread by a tenth of a second and more; the program cannot help that).
class MainLoopProbe {
 public:
  MainLoopProbe() : thread_(gettid()), source_(g_timeout_add(5, &MainLoopProbe::tick, this)) { restart(); }
  ~MainLoopProbe() { g_source_remove(source_); }
  MainLoopProbe(const MainLoopProbe&) = delete;
  MainLoopProbe& operator=(const MainLoopProbe&) = delete;

  struct Turns {
    Clock::duration longest{};
    Clock::duration longest_held{};
  };

  void restart() {
    std::lock_guard lock(mutex_);
    last_ = Clock::now();
    last_queued_ = queued();
    turns_ = {};
  }
  Turns turns() {
    std::unique_lock lock(mutex_);
    const auto seen = ticks_;
    if (!turned_.wait_for(lock, test::kPatience, [&] { return ticks_ > seen; })) ADD_FAILURE() << "the loop stopped";
    return turns_;
  }

 private:
  // How long the loop's thread has waited for a core, from the scheduler's count.
  Clock::duration queued() const {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread_) + "/schedstat");
    std::uint64_t running_ns = 0, queued_ns = 0;
    stat >> running_ns >> queued_ns;
    return std::chrono::nanoseconds(queued_ns);
  }

  static gboolean tick(gpointer self) {
    auto& probe = *static_cast<MainLoopProbe*>(self);
    const auto queued = probe.queued();
    std::lock_guard lock(probe.mutex_);
    const auto now = Clock::now();
    const auto gap = now - probe.last_;
    probe.turns_.longest = std::max(probe.turns_.longest, gap);
    probe.turns_.longest_held = std::max(probe.turns_.longest_held, gap - (queued - probe.last_queued_));
    probe.last_ = now;
    probe.last_queued_ = queued;
    ++probe.ticks_;
    probe.turned_.notify_all();
    return G_SOURCE_CONTINUE;
  }

  const pid_t thread_;
  const guint source_;
  std::mutex mutex_;
  std::condition_variable turned_;
  std::uint64_t ticks_ = 0;
  Clock::time_point last_;
  Clock::duration last_queued_{};
  Turns turns_;
};

// When each occurrence of an event was emitted.
class EventTimes {
 public:
  EventTimes(shell::App& app, std::string_view event) {
    app.listen(event, [this](std::string_view) {
      std::lock_guard lock(mutex_);
      times_.push_back(Clock::now());
    });
  }
  std::optional<Clock::time_point> last() const {
    std::lock_guard lock(mutex_);
    return times_.empty() ? std::nullopt : std::optional(times_.back());
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return times_.size();
  }
  // The longest stretch of [from, to] without one.
  Clock::duration longest_gap(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(mutex_);
    Clock::duration longest{};
    Clock::time_point previous = from;
    for (auto at : times_) {
      if (at <= from) continue;
      if (at >= to) break;
      longest = std::max(longest, at - previous);
      previous = at;
    }
    return std::max(longest, to - previous);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

// A command's answer as the page would get it: on the window's thread, and when.
struct Answer {
  Clock::time_point sent;
  Clock::time_point answered;
  shell::InvokeResult result;
  Clock::duration took() const { return answered - sent; }
};

// A microphone fed by a sink that nothing plays into: a stream on it waits seconds for its first
// audio, as a silent device does.
class SilentMicrophone {
 public:
  explicit SilentMicrophone(const std::string& name)
      : feed_("module-null-sink", "sink_name=" + name + "_feed"),
        source_("module-remap-source", "master=" + name + "_feed.monitor source_name=" + name +
                                           " source_properties=device.description=" + name) {}

 private:
  test::PulseModule feed_;
  test::PulseModule source_;
};

class WindowThread : public ::testing::Test {
 protected:
  void SetUp() override {
    set_post_processing_launcher([](PostProcessingJob) {});
    // The window stays hidden: painting it in software, which a busy machine slows to a tenth of a
    // second and more, is the loop's own work, whatever the commands do.
    auto context = shell::build_generated_context(shell::embedded_assets());
    context.windows.at(0).visible = false;
    auto built = shell::GtkApp::build(std::move(context), {});
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(*built);
    test::manage_recorder(*app_);
    spectrum_.emplace(*app_, "recording-spectrum");
    notices_.emplace(*app_, "send-error");
  }
  void TearDown() override { set_post_processing_launcher(nullptr); }

  // Runs the program's main loop, with its window, while `script` runs on a thread of its own.
  void run(const std::function<void()>& script) {
    std::thread driver;
    const int status = app_->run([&](shell::App& running) {
      probe_.emplace();
      driver = std::thread([&] {
        if (test::wait_until([&] { return page_loaded(); })) script();
        else ADD_FAILURE() << "the page did not load";
        running.run_on_main([&] {
          probe_.reset();
          running.exit(0);
        });
      });
    });
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
  }

  // Handed to the dispatcher by the main loop, as a call from the page is.
  std::future<Answer> send(const std::string& command, Json args = Json::object()) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    app_->run_on_main([this, command, args, answer] {
      const auto sent = Clock::now();
      app_->handle_invoke(shell::Invoke{command, args, std::nullopt, "main"},
                          [this, answer, sent](shell::InvokeResult result) {
                            app_->run_on_main([answer, sent, result = std::move(result)] {
                              answer->set_value(Answer{sent, Clock::now(), result});
                            });
                          });
    });
    return future;
  }
  Answer call(const std::string& command, Json args = Json::object()) {
    auto future = send(command, std::move(args));
    if (future.wait_for(test::kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "no answer from " << command;
      return {{}, {}, std::unexpected(Json("no answer"))};
    }
    return future.get();
  }

  bool page_loaded() {
    std::promise<bool> loaded;
    app_->run_on_main([&] {
      WebKitWebView* view = app_->web_view("main");
      loaded.set_value(view && !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view));
    });
    return loaded.get_future().get();
  }

  // Waits until the spectrum has been emitted after `instant`.
  bool spectrum_after(Clock::time_point instant) {
    return test::wait_until([&] { return spectrum_->last() > instant; });
  }

  // As the device watcher does, off the window's thread.
  void refresh_devices() {
    ASSERT_TRUE(audio::refresh_audio_devices(*app_->try_state<settings::SettingsState>()));
  }

  // The figures go to the test report (--gtest_output).
  void record(const std::string& name, Clock::duration value) { RecordProperty(name, std::to_string(std::lround(ms(value)))); }

  void expect_turning(const MainLoopProbe::Turns& turns, const std::string& during) {
    record(during + "_longest_turn_ms", turns.longest);
    record(during + "_longest_hold_ms", turns.longest_held);
    EXPECT_LE(turns.longest_held, kLongestTurn)
        << during << ": the loop's thread was held " << ms(turns.longest_held) << " ms (longest turn "
        << ms(turns.longest) << " ms)";
  }

  test::PrivatePulse pulse_;
  std::optional<MainLoopProbe> probe_;  // on the main loop while it runs
  std::optional<EventTimes> spectrum_;
  std::optional<EventTimes> notices_;
  std::unique_ptr<shell::GtkApp> app_;  // first to go: nothing emits once its threads are joined
};

TEST_F(WindowThread, starting_with_an_idle_output_leaves_the_loop_turning) {
  std::optional<Answer> started;
  MainLoopProbe::Turns turns;
  run([&] {
    probe_->restart();
    started = call("start_recording");
    turns = probe_->turns();
    ASSERT_TRUE(spectrum_after(started->answered + 500ms));
    EXPECT_EQ(call("stop_recording").result, Json(nullptr));
  });
  ASSERT_TRUE(started);
  EXPECT_EQ(started->result, Json(nullptr)) << (started->result ? started->result->dump() : started->result.error().dump());
  expect_turning(turns, "start");
}

TEST_F(WindowThread, adding_three_silent_microphones_during_a_recording_leaves_the_loop_turning) {
  std::optional<Answer> reconciled;
  MainLoopProbe::Turns turns;
  Clock::duration spectrum_gap{};
  run([&] {
    {
      auto guard = app_->try_state<settings::SettingsState>()->lock();
      (*guard)->settings = {{settings::SettingKey::AllowMultipleDevices, "", "", settings::SettingType::Boolean,
                             settings::SettingValue(true), std::nullopt}};
    }
    ASSERT_EQ(call("start_recording").result, Json(nullptr));
    ASSERT_TRUE(spectrum_after(Clock::now() + 500ms));

    const std::vector<std::string> names = {"silent_a", "silent_b", "silent_c"};
    std::vector<std::unique_ptr<SilentMicrophone>> silent;
    for (const auto& name : names) silent.push_back(std::make_unique<SilentMicrophone>(name));
    refresh_devices();
    for (const auto& name : names) {
      ASSERT_EQ(call("toggle_selected_device", {{"deviceId", name}}).result, Json(nullptr));
    }
    probe_->restart();
    reconciled = call("reconcile_active_recording_devices");
    ASSERT_TRUE(spectrum_after(reconciled->answered + 1s));
    turns = probe_->turns();
    spectrum_gap = spectrum_->longest_gap(reconciled->sent, reconciled->answered + 1s);
    EXPECT_EQ(call("stop_recording").result, Json(nullptr));
  });
  ASSERT_TRUE(reconciled);
  EXPECT_EQ(reconciled->result, Json(nullptr));
  expect_turning(turns, "reconciliation");
  record("reconciliation_ms", reconciled->took());
  record("reconciliation_spectrum_gap_ms", spectrum_gap);
  // Each of them alone may wait up to 3 s for its first audio.
  EXPECT_LT(reconciled->took(), 2500ms) << ms(reconciled->took()) << " ms";
  EXPECT_LE(spectrum_gap, kLongestSpectrumGap) << ms(spectrum_gap) << " ms";
}

TEST_F(WindowThread, a_stop_while_a_vanished_output_is_replaced_answers_at_once) {
  std::optional<Answer> stopped;
  MainLoopProbe::Turns turns;
  Clock::duration spectrum_gap{};
  run([&] {
    test::PulseModule desk("module-null-sink", "sink_name=desk sink_properties=device.description=Desk");
    refresh_devices();
    ASSERT_EQ(call("set_selected_device", {{"deviceId", "desk"}, {"deviceType", "output"}}).result, Json(nullptr));
    ASSERT_EQ(call("start_recording").result, Json(nullptr));
    ASSERT_TRUE(spectrum_after(Clock::now() + 500ms));

    const auto notices = notices_->count();
    probe_->restart();
    const auto vanished = Clock::now();
    desk.unload();
    ASSERT_TRUE(test::wait_until([&] { return notices_->count() > notices; }));
    // The recovery is under way: the list is read until it settles, and the default output's
    // stream is opened.
    std::this_thread::sleep_for(300ms);
    stopped = call("stop_recording");
    turns = probe_->turns();
    spectrum_gap = spectrum_->longest_gap(vanished, stopped->sent);
  });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->result, Json(nullptr));
  expect_turning(turns, "recovery_and_stop");
  record("stop_ms", stopped->took());
  record("recovery_spectrum_gap_ms", spectrum_gap);
  EXPECT_LE(stopped->took(), 300ms) << ms(stopped->took()) << " ms";
  EXPECT_LE(spectrum_gap, kLongestSpectrumGap) << ms(spectrum_gap) << " ms";
}

}  // namespace
}  // namespace orvel::recording
