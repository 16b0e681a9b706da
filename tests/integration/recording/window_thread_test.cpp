// The window's thread stays free while recording commands wait: on the GTK shell with its real
// main loop and window (with the page), each command is handed to the dispatcher by the loop, as
// the page's calls are. The test holds what a command waits for (the keyring a start reads the
// user from, the lane a reconciliation queues in, the post-processing a stop hands its stem to)
// for as long as it likes; meanwhile the loop answers the page's status poll, and the command is
// answered off the window's thread once let go. A start with an idle output, three microphones
// held silent and a vanished output being replaced leave the live spectrum coming.
#include "app/recording_lane.h"
#include "audio/devices.h"
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "auth/credential_store.h"
#include "fakes/fake_secrets.h"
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
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvel::recording {
namespace {

using shell::Json;

// Spectra that show the mix going on: a few cycles' worth.
constexpr std::size_t kSpectraGoingOn = 10;

// What a command waits for, held by the test: whoever passes it waits until it is opened.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  // True once something waits at the gate (false at the deadline).
  bool reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test::kPatience, [&] { return waiting_ > 0; });
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = true;
};

// The keyring with its reads behind a gate, as behind an unlock prompt: empty, so a start records
// for nobody signed in.
class GatedKeyring : public test::FakeSecrets {
 public:
  explicit GatedKeyring(Gate& gate) : gate_(gate) {}
  std::expected<std::optional<std::string>, platform::SecretFailure> read(std::string_view service,
                                                                          std::string_view entry) override {
    gate_.pass();
    return FakeSecrets::read(service, entry);
  }

 private:
  Gate& gate_;
};

// How often an event has been emitted.
class EventCount {
 public:
  EventCount(shell::App& app, std::string_view event) {
    app.listen(event, [this](std::string_view) { ++count_; });
  }
  std::size_t count() const { return count_; }

 private:
  std::atomic<std::size_t> count_{0};
};

// A command sent as the page sends it. `answered` turns true as the dispatcher answers, on
// whichever thread it answers from: the window's only when the command ran there.
struct Sent {
  struct Answer {
    shell::InvokeResult result;
    bool on_window_thread = false;
  };
  std::shared_ptr<std::atomic<bool>> answered = std::make_shared<std::atomic<bool>>(false);
  std::future<Answer> answer;

  // The answer, or a failure when none came by the deadline.
  Answer get(const std::string& command) {
    if (answer.wait_for(test::kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "no answer from " << command;
      return {std::unexpected(Json("no answer")), false};
    }
    return answer.get();
  }
};

// A microphone fed by a sink that nothing plays into, suspended: a stream on it gets no audio at
// all for as long as the microphone lives, as a device that stays silent does.
class SilentMicrophone {
 public:
  explicit SilentMicrophone(const std::string& name)
      : feed_("module-null-sink", "sink_name=" + name + "_feed"),
        source_("module-remap-source", "master=" + name + "_feed.monitor source_name=" + name +
                                           " source_properties=device.description=" + name) {
    test::pactl({"suspend-sink", name + "_feed", "1"});
  }

 private:
  test::PulseModule feed_;
  test::PulseModule source_;
};

class WindowThread : public ::testing::Test {
 protected:
  void SetUp() override {
    set_post_processing_launcher([this](PostProcessingJob) { post_processing_.pass(); });
    auth::use_secret_backend(secrets_);
    // The window stays hidden: painting it in software is the loop's own work, whatever the
    // commands do.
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
  // Whatever the script got to, every gate is opened before the loop ends.
  void run(const std::function<void()>& script) {
    std::thread driver;
    const int status = app_->run([&](shell::App& running) {
      window_thread_ = std::this_thread::get_id();
      driver = std::thread([&] {
        if (test::wait_until([&] { return page_loaded(); })) script();
        else ADD_FAILURE() << "the page did not load";
        for (Gate* gate : {&keyring_, &lane_, &post_processing_}) gate->open();
        running.run_on_main([&] { running.exit(0); });
      });
    });
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
  }

  // Handed to the dispatcher by the main loop, as a call from the page is.
  Sent send(const std::string& command, Json args = Json::object()) {
    Sent sent;
    auto answer = std::make_shared<std::promise<Sent::Answer>>();
    sent.answer = answer->get_future();
    app_->run_on_main([this, command, args, answer, answered = sent.answered] {
      app_->handle_invoke(shell::Invoke{command, args, std::nullopt, "main"},
                          [this, answer, answered](shell::InvokeResult result) {
                            const bool on_window_thread = std::this_thread::get_id() == window_thread_;
                            answered->store(true);
                            app_->run_on_main([answer, on_window_thread, result = std::move(result)] {
                              answer->set_value({result, on_window_thread});
                            });
                          });
    });
    return sent;
  }
  shell::InvokeResult call(const std::string& command, Json args = Json::object()) {
    return send(command, std::move(args)).get(command).result;
  }

  // While `held` cannot answer, as the test holds what it waits for, the window's thread answers
  // the page's status poll; then the gate opens and `held` is answered, off the window's thread.
  void expect_window_answers_while(Sent& held, const std::string& command, Gate& gate) {
    ASSERT_TRUE(gate.reached()) << command << " never came to what the test holds";
    auto poll = send("status_recording");
    const bool polled = poll.answer.wait_for(test::kPatience) == std::future_status::ready;
    EXPECT_TRUE(polled) << "the window's thread did not answer while " << command << " waited";
    EXPECT_FALSE(held.answered->load()) << command << " was answered while the test held what it waits for";
    if (polled) {
      EXPECT_TRUE(poll.answer.get().result);
    }
    gate.open();
    const auto answer = held.get(command);
    EXPECT_EQ(answer.result, Json(nullptr)) << (answer.result ? answer.result->dump() : answer.result.error().dump());
    EXPECT_FALSE(answer.on_window_thread) << command << " ran on the window's thread";
  }

  bool page_loaded() {
    std::promise<bool> loaded;
    app_->run_on_main([&] {
      WebKitWebView* view = app_->web_view("main");
      loaded.set_value(view && !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view));
    });
    return loaded.get_future().get();
  }

  // Waits until `count` more spectra have come: the mix goes on.
  bool spectra_go_on(std::size_t count = kSpectraGoingOn) {
    const auto seen = spectrum_->count();
    return test::wait_until([&] { return spectrum_->count() >= seen + count; });
  }

  // As the device watcher does, off the window's thread.
  void refresh_devices() {
    ASSERT_TRUE(audio::refresh_audio_devices(*app_->try_state<settings::SettingsState>()));
  }

  test::PrivatePulse pulse_;
  Gate keyring_, lane_, post_processing_;  // what the commands wait for, held when closed
  std::shared_ptr<GatedKeyring> secrets_ = std::make_shared<GatedKeyring>(keyring_);
  std::thread::id window_thread_;
  std::optional<EventCount> spectrum_;
  std::optional<EventCount> notices_;
  std::unique_ptr<shell::GtkApp> app_;  // first to go: nothing emits once its threads are joined
};

TEST_F(WindowThread, a_start_waiting_on_the_keyring_with_an_idle_output_leaves_the_window_answering) {
  run([&] {
    // The start has opened its devices when it reads who records.
    keyring_.close();
    auto started = send("start_recording");
    expect_window_answers_while(started, "start_recording", keyring_);
    EXPECT_TRUE(spectra_go_on());
    EXPECT_EQ(call("stop_recording"), Json(nullptr));
  });
}

TEST_F(WindowThread, adding_three_silent_microphones_during_a_recording_leaves_the_window_answering_and_the_mix_going) {
  run([&] {
    {
      auto guard = app_->try_state<settings::SettingsState>()->lock();
      (*guard)->settings = {{settings::SettingKey::AllowMultipleDevices, "", "", settings::SettingType::Boolean,
                             settings::SettingValue(true), std::nullopt}};
    }
    ASSERT_EQ(call("start_recording"), Json(nullptr));
    ASSERT_TRUE(spectra_go_on());

    const std::vector<std::string> names = {"silent_a", "silent_b", "silent_c"};
    std::vector<std::unique_ptr<SilentMicrophone>> silent;
    for (const auto& name : names) silent.push_back(std::make_unique<SilentMicrophone>(name));
    refresh_devices();
    for (const auto& name : names) {
      ASSERT_EQ(call("toggle_selected_device", {{"deviceId", name}}), Json(nullptr));
    }
    // The reconciliation queues behind a command of the test's in the recording lane.
    lane_.close();
    app::recording_lane(*app_).post(*app_, "held by the test", [this] { lane_.pass(); }, [] {});
    auto reconciled = send("reconcile_active_recording_devices");
    expect_window_answers_while(reconciled, "reconcile_active_recording_devices", lane_);
    // The new microphones deliver nothing, and the mix does not wait for them.
    EXPECT_TRUE(spectra_go_on()) << "the mix stopped once the silent microphones were added";
    EXPECT_EQ(call("stop_recording"), Json(nullptr));
  });
}

TEST_F(WindowThread, a_stop_while_a_vanished_output_is_replaced_leaves_the_window_answering) {
  run([&] {
    test::PulseModule desk("module-null-sink", "sink_name=desk sink_properties=device.description=Desk");
    refresh_devices();
    ASSERT_EQ(call("set_selected_device", {{"deviceId", "desk"}, {"deviceType", "output"}}), Json(nullptr));
    ASSERT_EQ(call("start_recording"), Json(nullptr));
    ASSERT_TRUE(spectra_go_on());

    const auto notices = notices_->count();
    desk.unload();
    // The recovery is under way from the notice: the list is read until it settles, and the
    // default output's stream is opened. The mix goes on meanwhile.
    ASSERT_TRUE(test::wait_until([&] { return notices_->count() > notices; }));
    EXPECT_TRUE(spectra_go_on()) << "the mix stopped while the output was replaced";
    // The stop waits at the post-processing of its stem, its devices and mix done.
    post_processing_.close();
    auto stopped = send("stop_recording");
    expect_window_answers_while(stopped, "stop_recording", post_processing_);
  });
}

}  // namespace
}  // namespace orvel::recording
