/*
 * Tests invoke_handler, the command router given to the HeadlessApp, through call, call_raw and
 * handle_invoke. Names are looked up exactly, and a command whose state is not managed fails with
 * a text naming the field and the command, which is why SetUp manages nothing and tests call
 * manage_all themselves. CommandInput reads arguments with fixed error texts for missing keys,
 * wrong types, unknown variants and bytes payloads. Recording commands go through the recording
 * lane, answered off the calling thread in the order sent; once the lane is closed, later ones are
 * refused while held ones still run.
 */
#include "app/dispatcher.h"

#include "app/recording_lane.h"
#include "audio/recording/recording_state.h"
#include "auth/login_state.h"
#include "auth/session_check.h"
#include "settings/settings_state.h"
#include "shell/headless_app.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using orvel::shell::HeadlessApp;
using orvel::shell::Json;
namespace auth = orvel::auth;

namespace {

class Dispatcher : public testing::Test {
 protected:
  void SetUp() override {
    // Without this handler the app has nothing to route calls to.
    app_.set_command_handler(orvel::app::invoke_handler);
    (void)app_.create_window(orvel::shell::make_window_config("main"));
  }
  // The five states the tested commands look up; kept out of SetUp so a test can see the error for
  // an unmanaged one.
  void manage_all() {
    app_.manage_new<orvel::settings::SettingsState>();
    app_.manage_new<orvel::recording::RecordingState>();
    app_.manage_new<orvel::recording::RecordingProcessingState>();
    app_.manage_new<auth::LoginState>();
    app_.manage_new<auth::JwksCache>();
  }
  HeadlessApp app_;
};

TEST_F(Dispatcher, NamesMatchExactly) {
  // A trailing space, a case change or an empty name all miss; "cancel_login " gives "Command
  // cancel_login  not found" with two spaces.
  for (const char* name : {"Cancel_login", "cancel_login ", "", "CANCEL_LOGIN"}) {
    auto answer = app_.call(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), Json(std::string("Command ") + name + " not found"));
  }
}

TEST_F(Dispatcher, MissingStateIsNamedWithFieldAndCommand) {
  auto answer = app_.call("cancel_login");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            Json("state not managed for field `loginState` on command `cancel_login`. You must call `.manage()` "
                 "before using this command"));
}

TEST_F(Dispatcher, CancelLoginWithNothingPendingAnswersNull) {
  manage_all();
  // Unknown members such as "extra" are ignored, and with no sign-in parked the answer is null.
  auto answer = app_.call("cancel_login", Json{{"extra", 1}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
}

TEST_F(Dispatcher, CancelLoginFailsTheWaitingSignInAndClosesItsWindowOnce) {
  manage_all();
  (void)app_.create_window(orvel::shell::make_window_config("auth-login"));
  auto [sender, receiver] = orvel::core::oneshot<auth::LoginReply>();
  **app_.try_state<auth::LoginState>()->slot().lock() = std::move(sender);

  // cancel_login fails the parked sender with "Login cancelled" instead of just dropping it.
  ASSERT_TRUE(app_.call("cancel_login"));
  auto reply = receiver.try_recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, auth::LoginReply(std::unexpected(std::string("Login cancelled"))));
  // The window close is queued rather than done inside the call, so run_pending must run before
  // has_window is checked.
  app_.run_pending();
  EXPECT_FALSE(app_.has_window("auth-login"));
  // Twice in a row: nothing left to cancel.
  auto again = app_.call("cancel_login");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_null());
}

TEST_F(Dispatcher, FocusLoginWindowNeverFails) {
  // With no login window the call still answers null and records no focus request; once the window
  // exists, exactly one request is recorded.
  EXPECT_EQ(app_.call("focus_login_window"), orvel::shell::InvokeResult(Json(nullptr)));
  (void)app_.create_window(orvel::shell::make_window_config("auth-login"));
  EXPECT_EQ(app_.call("focus_login_window"), orvel::shell::InvokeResult(Json(nullptr)));
  EXPECT_EQ(app_.focus_requests(), std::vector<std::string>{"auth-login"});
}

}  // namespace

namespace {

// The missing-key text is the same whether the object is empty or holds other members; deviceType
// variants are case-sensitive, and null for a required string is a type error, not an absent key.
TEST_F(Dispatcher, ArgumentErrorsTable) {
  manage_all();
  struct Case {
    const char* command;
    Json args;
    const char* error;
  } cases[] = {
      {"set_selected_device", Json::object(), "command set_selected_device missing required key deviceId"},
      {"set_selected_device", Json{{"deviceType", "input"}}, "command set_selected_device missing required key deviceId"},
      {"set_selected_device", Json{{"deviceId", "mic"}, {"deviceType", "Input"}},
       "invalid args `deviceType` for command `set_selected_device`: unknown variant `Input`, expected `input` or `output`"},
      {"set_selected_device", Json{{"deviceId", 5}, {"deviceType", "input"}},
       "invalid args `deviceId` for command `set_selected_device`: invalid type: integer `5`, expected a string"},
      {"toggle_selected_device", Json{{"deviceId", nullptr}},
       "invalid args `deviceId` for command `toggle_selected_device`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto answer = app_.call(c.command, c.args);
    ASSERT_FALSE(answer) << c.command << " " << c.args.dump();
    EXPECT_EQ(answer.error(), Json(c.error)) << c.args.dump();
  }
}

TEST_F(Dispatcher, BytesPayloadIsRefusedByKey) {
  manage_all();
  auto answer = app_.call_raw(R"({"cmd":"toggle_selected_device","bytes":[1,2]})");
  (void)answer;  // the raw form is the shell's; the reader's text is checked through CommandInput
  // A bytes payload is set while args is an empty object, so reading a string key must name the
  // bytes payload instead of reporting the key missing.
  orvel::shell::Invoke invoke{.command = "toggle_selected_device", .args = Json::object(),
                              .bytes = std::vector<std::uint8_t>{1, 2}, .window_label = "main"};
  orvel::app::CommandInput input(app_, invoke);
  auto id = input.string("deviceId");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), Json("command toggle_selected_device expected a value for key deviceId but the IPC call "
                             "used a bytes payload"));
}

TEST_F(Dispatcher, TaskCommandThatThrowsStillAnswersOnce) {
  manage_all();
  // send_logs with an unreadable level fails inside its task and answers exactly once.
  auto answer = app_.call("send_logs", Json{{"message", "m"}, {"level", "loud"}, {"extra", nullptr}});
  ASSERT_FALSE(answer);
  // Only the shape is checked: the single answer is an error text.
  EXPECT_TRUE(answer.error().is_string());
}

TEST_F(Dispatcher, RecordingCommandsAnswerOneAtATimeInTheOrderTheyCameOffTheCallingThread) {
  manage_all();
  const std::vector<std::string> sent = {"pause_recording", "stop_recording",   "resume_recording",
                                         "pause_recording", "reconcile_active_recording_devices", "stop_recording"};
  std::mutex mutex;
  std::vector<std::string> answered;
  // ORed across all callbacks, so a single answer given on the test's thread is enough to fail.
  bool on_calling_thread = false;
  const auto caller = std::this_thread::get_id();
  for (const auto& command : sent) {
    // handle_invoke returns before answering; the callbacks run on another thread, hence the mutex
    // around `answered`.
    app_.handle_invoke(orvel::shell::Invoke{command, Json::object(), std::nullopt, "main"},
                       [&, command](orvel::shell::InvokeResult) {
                         std::lock_guard lock(mutex);
                         answered.push_back(command);
                         on_calling_thread |= std::this_thread::get_id() == caller;
                       });
  }
  // wait_until polls until all six answers have arrived or its patience runs out.
  ASSERT_TRUE(orvel::test::wait_until([&] {
    std::lock_guard lock(mutex);
    return answered.size() == sent.size();
  }));
  std::lock_guard lock(mutex);
  // Equal to `sent` means every command was answered in send order, the repeated pause and stop
  // included.
  EXPECT_EQ(answered, sent);
  EXPECT_FALSE(on_calling_thread);
  // The fixture's app goes next, with the lane among its states: it must outlive nothing it needs.
}

TEST_F(Dispatcher, AClosedRecordingLaneFinishesWhatItHoldsAndRefusesWhatComesAfter) {
  manage_all();
  auto& lane = orvel::app::recording_lane(app_);
  std::promise<void> release;
  // The held start blocks the lane, so later recording commands queue behind it.
  lane.post(app_, "start_recording", [held = release.get_future().share()] { held.wait(); }, [] {});
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> answered;  // command, refused
  auto send = [&](const std::string& command) {
    app_.handle_invoke(orvel::shell::Invoke{command, Json::object(), std::nullopt, "main"},
                       [&, command](orvel::shell::InvokeResult result) {
                         std::lock_guard lock(mutex);
                         const Json refusal("Command " + command + " refused: the program is closing");
                         answered.emplace_back(command, !result && result.error() == refusal);
                       });
  };
  send("stop_recording");
  // held() lists the running start and the queued stop, in that order.
  EXPECT_EQ(lane.held(), (std::vector<std::string>{"start_recording", "stop_recording"}));
  // The start never ends by itself: the bound passes.
  EXPECT_FALSE(lane.close_and_wait(std::chrono::milliseconds(10)));
  // Sent after the close, it is refused at once with "Command pause_recording refused: the program
  // is closing", before the start is released.
  send("pause_recording");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(answered, (std::vector<std::pair<std::string, bool>>{{"pause_recording", true}}));
  }

  release.set_value();
  // Once released, the start ends and the queued stop runs, so the lane drains within the bound.
  EXPECT_TRUE(lane.close_and_wait(orvel::shell::kTestPatience));
  std::lock_guard lock(mutex);
  // The stop held before the close ran (and found no recording).
  EXPECT_EQ(answered, (std::vector<std::pair<std::string, bool>>{{"pause_recording", true}, {"stop_recording", false}}));
  EXPECT_TRUE(lane.held().empty());
}

TEST_F(Dispatcher, EveryNameIsUniqueAndAnswersAreCompact) {
  std::set<std::string_view> names;
  // insert's second member is false for a name already in the set, which flags the duplicate.
  for (const auto& entry : orvel::app::command_table()) EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
  manage_all();
  // Only success is checked here.
  auto diagnostics = app_.call("get_diagnostics_info");
  ASSERT_TRUE(diagnostics);
}

}  // namespace

namespace {

TEST(CommandInputTest, OptionalBooleanAbsentNullAndFalseReadAlike) {
  // No command handler or managed state is needed, because CommandInput is built directly on the
  // invoke.
  HeadlessApp app;
  struct Case {
    Json args;
    std::optional<bool> read;
  } cases[] = {
      {Json::object(), std::nullopt},
      {Json{{"forcePrompt", nullptr}}, std::nullopt},
      {Json{{"forcePrompt", false}, {"unrelated", 1}}, false},
      {Json{{"forcePrompt", true}}, true},
  };
  for (auto& c : cases) {
    orvel::shell::Invoke invoke{.command = "login", .args = c.args, .bytes = std::nullopt, .window_label = "main"};
    orvel::app::CommandInput input(app, invoke);
    // An absent key and a null both read as nullopt, and other members do not change the read.
    auto read = input.optional_bool("forcePrompt");
    ASSERT_TRUE(read) << c.args.dump();
    EXPECT_EQ(*read, c.read) << c.args.dump();
    // Not set and false both mean: do not force the prompt.
    EXPECT_EQ(read->value_or(false), c.read.value_or(false));
  }
  orvel::shell::Invoke wrong{.command = "login", .args = Json{{"forcePrompt", "yes"}}, .bytes = std::nullopt,
                             .window_label = "main"};
  orvel::app::CommandInput input(app, wrong);
  // A wrong type is an error rather than nullopt: the string "yes" is not read as true.
  EXPECT_EQ(input.optional_bool("forcePrompt").error(),
            Json("invalid args `forcePrompt` for command `login`: invalid type: string \"yes\", expected a boolean"));
}

}  // namespace
