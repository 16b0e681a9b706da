// A launch while the program finishes a recording after a quit. The first instance is built as
// start-up builds it and left as start-up leaves it, here in the test process under the test
// display and audio server, with its post-processing held until the test lets it go; the real
// program is the launch. The launch, with or without a sign-in callback, gets `main` back from the
// finishing instance while its post-processing is still held, so the launch is answered by the
// exit in progress, not after it; the recording being finished is listed as busy and then
// delivered whole as Opus; the instance carries on (a new recording starts and stops) and a later
// quit ends it once everything is processed.
#include "app/close_guard.h"
#include "app/deep_links.h"
#include "app/quit.h"
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "deployment.h"
#include "platform/single_instance.h"
#include "program_session.h"
#include "recorder_harness.h"
#include "shell/embedded_assets.h"
#include "shell/generated_context.h"
#include "shell/gtk/gtk_app.h"
#include "support/command_output.h"
#include "support/pulse_fixture.h"
#include "support/temp_home.h"
#include "x11_windows.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>

namespace orvel::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;
using Clock = std::chrono::steady_clock;

constexpr auto kLaunchAfterQuit = 300ms;

// Post-processing that waits for the test before it starts its real work, run on a thread the
// application's runs own, as the program's own launcher does.
class HeldPostProcessing {
 public:
  HeldPostProcessing() : release_(released_.get_future().share()) {
    recording::set_post_processing_launcher([this](recording::PostProcessingJob job) {
      shell::App& app = *job.app;
      std::string stem = job.stem;
      auto thread = core::spawn_thread_with(core::ThreadOptions{.name = "held processing", .stack_size = std::nullopt},
                                            [job = std::move(job), release = release_]() mutable {
                                              release.wait();
                                              recording::post_process_recording(std::move(job));
                                            });
      if (!thread) {
        ADD_FAILURE() << "cannot start the held post-processing: " << thread.error();
        return;
      }
      recording::post_processing_runs(app).add(stem, std::move(*thread));
      held_ = true;
    });
  }
  ~HeldPostProcessing() {
    release();
    recording::set_post_processing_launcher(nullptr);
  }
  bool held() const { return held_; }
  // Lets the held run go; later recordings are processed at once.
  void release() {
    if (released_once_.exchange(true)) return;
    recording::set_post_processing_launcher(nullptr);
    released_.set_value();
  }

 private:
  std::promise<void> released_;
  std::shared_future<void> release_;
  std::atomic<bool> held_{false};
  std::atomic<bool> released_once_{false};
};

class LaunchDuringExit : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
      GTEST_SKIP() << "needs the test services (scripts/with-test-services)";
    ASSERT_TRUE(x11_.ok());
    root_ = make_temp_dir("exit-launch");
    const fs::path runtime = root_ / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    fs::remove_all(recordings_dir());
  }

  // The first instance, from the single-instance claim to the process's end as start-up runs it;
  // `script` drives it from a thread of its own meanwhile.
  void run_first_instance(const std::function<void(shell::GtkApp&)>& script) {
    auto instance = platform::SingleInstance::acquire(deployment::kIdentifier, {"orvel-recorder"});
    ASSERT_TRUE(instance) << instance.error();
    ASSERT_NE(*instance, nullptr);
    auto built = shell::GtkApp::build(shell::build_generated_context(shell::embedded_assets()), {});
    ASSERT_TRUE(built) << built.error();
    shell::GtkApp& app = **built;
    manage_recorder(app);
    app::listen_for_second_launches(**instance, app);

    std::thread driver;
    int status = app.run([&](shell::App& running) {
      app::guard_main_window(running);
      driver = std::thread([&] {
        script(app);
        // Whatever the script got to, the instance can end: nothing held, no window left.
        if (processing_) processing_->release();
        app.run_on_main([&app] {
          for (const auto& label : app.window_labels()) (void)app.close_window(label);
        });
      });
    });
    while (app::leave_after_loop(app) == app::AfterLoop::RunAgain) status = app.run_again();
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
  }

  // One command through the bridge as the page sends it, from the driver's thread.
  static shell::InvokeResult call(shell::App& app, const std::string& command, Json args = Json::object()) {
    auto answer = std::make_shared<std::promise<shell::InvokeResult>>();
    auto future = answer->get_future();
    app.run_on_main([&app, command, args, answer] {
      app.handle_invoke(shell::Invoke{command, args, std::nullopt, "main"},
                        [answer](shell::InvokeResult result) { answer->set_value(std::move(result)); });
    });
    if (future.wait_for(kPatience) != std::future_status::ready) return std::unexpected(Json("no answer"));
    return future.get();
  }

  // The mapped `main` of this process, as the X server sees it; 0 when there is none.
  unsigned long main_window() { return x11_.find(getpid(), kMainTitle); }

  fs::path root_;
  X11Windows x11_;
  std::optional<HeldPostProcessing> processing_;
};

struct Case {
  const char* name;
  std::vector<std::string> args;
};

TEST_F(LaunchDuringExit, a_launch_during_the_processing_after_a_quit_gets_the_window_back_and_the_recording_whole) {
  const SteadyDevices devices("launch");

  for (const Case& c : {Case{"a plain launch", {}}, Case{"a sign-in callback", {"orvel://callback?code=c&state=s"}}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(recordings_dir());
    processing_.emplace();
    std::string finished_stem;
    run_first_instance([&](shell::GtkApp& app) {
      ASSERT_TRUE(wait_until([&] { return main_window() != 0; }));
      for (const auto& [device, type] : {std::pair{devices.mic, "input"}, std::pair{devices.out, "output"}})
        ASSERT_EQ(call(app, "set_selected_device", {{"deviceId", device}, {"deviceType", type}}), Json(nullptr));
      ASSERT_EQ(call(app, "start_recording"), Json(nullptr));
      std::this_thread::sleep_for(1500ms);
      ASSERT_EQ(call(app, "stop_recording"), Json(nullptr));
      ASSERT_TRUE(processing_->held());

      // The user quits as a window manager's close button does; the window goes, the process stays.
      x11_.request_close(main_window());
      const auto quit = Clock::now();
      ASSERT_TRUE(wait_until([&] { return main_window() == 0; }));
      std::this_thread::sleep_until(quit + kLaunchAfterQuit);

      const auto launched = Clock::now();
      EXPECT_EQ(launch_program(c.args, root_), 0);
      // The exit cannot end before the test lets its post-processing go: a window now is the
      // launch's answer.
      const bool shown = wait_until([&] { return main_window() != 0; });
      std::printf("%s: window %.3f s after the launch\n", c.name,
                  std::chrono::duration<double>(Clock::now() - launched).count());
      ASSERT_TRUE(shown) << "the launch got no window from the finishing instance";

      // The recording being finished is listed as busy, nothing of it half made.
      const auto listed = call(app, "get_recordings");
      ASSERT_TRUE(listed) << listed.error().dump();
      ASSERT_EQ(listed->size(), 1u) << listed->dump();
      EXPECT_EQ((*listed)[0]["processing"], true) << listed->dump();
      finished_stem = fs::path((*listed)[0]["filename"].get<std::string>()).stem();
      processing_->release();

      // A normal instance from here on: it records again.
      ASSERT_TRUE(wait_until([&] { return call(app, "start_recording") == Json(nullptr); }));
      std::this_thread::sleep_for(500ms);
      ASSERT_EQ(call(app, "stop_recording"), Json(nullptr));
      x11_.request_close(main_window());
    });
    processing_.reset();
    if (HasFatalFailure()) return;

    // Both recordings whole: the held one finished as Opus in the background, then the new one.
    const auto files = recording_files();
    EXPECT_EQ(files.size(), 4u) << fmt::format("{}", fmt::join(files, ", "));
    ASSERT_TRUE(files.contains(finished_stem + ".opus")) << fmt::format("{}", fmt::join(files, ", "));
    const auto side = read_side_file(finished_stem);
    ASSERT_TRUE(side);
    EXPECT_FALSE(side->temporary);
    EXPECT_GE(media_seconds(recordings_dir() / (finished_stem + ".opus")), 1.4);
    EXPECT_EQ(std::ranges::count_if(files, [](const std::string& name) { return name.ends_with(".opus"); }), 2);
  }
}

}  // namespace
}  // namespace orvel::test
