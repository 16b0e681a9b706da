// The command bridge and the shell's own commands, run through the headless app: the same
// bridge_call the GTK views use, without a display.
#include "deployment.h"
#include "shell/bridge.h"
#include "shell/headless_app.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <optional>
#include <utility>
#include <thread>

namespace orvel::shell {
namespace {

// A dispatcher with one synchronous command, one answered from the runtime and one that
// answers twice.
CommandHandler test_dispatcher(std::atomic<bool>* answered_on_worker = nullptr) {
  // Returning true means the command was recognised, even if it answers later or never. False
  // makes the bridge report "not found".
  return [answered_on_worker](App& app, Invoke invoke, Responder respond) {
    if (invoke.command == "echo") {
      // Reflects the args, the window label and the decoded byte payload (null when none), so
      // tests see what the bridge passed in.
      respond(Json{{"args", invoke.args}, {"window", invoke.window_label},
                   {"bytes", invoke.bytes ? Json(*invoke.bytes) : Json(nullptr)}});
      return true;
    }
    if (invoke.command == "later") {
      // The responder is copied into a task on the runtime and called from there. The flag records
      // whether that task ran off the main thread.
      asio::post(app.runtime(), [&app, respond, answered_on_worker] {
        if (answered_on_worker) *answered_on_worker = !app.on_main_thread();
        respond(Json("done"));
      });
      return true;
    }
    if (invoke.command == "twice") {
      respond(Json(1));
      // The bridge must forward only the first of these two answers.
      respond(Json(2));
      return true;
    }
    if (invoke.command == "fails") {
      // An error answer is JSON and reaches the caller unchanged.
      respond(std::unexpected(Json{{"code", "RecordingStartFailed"}, {"message", "no"}}));
      return true;
    }
    if (invoke.command == "forgets") return true;  // drops the responder unanswered
    // The bridge turns the exception into an error text carrying its message.
    if (invoke.command == "throws") throw std::runtime_error("boom");
    return false;
  };
}

class BridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The dispatcher writes into the fixture's flag through this pointer.
    app.set_command_handler(test_dispatcher(&answered_on_worker));
    ASSERT_TRUE(app.create_window(make_window_config("main")));
  }
  HeadlessApp app;
  std::atomic<bool> answered_on_worker{false};
};

TEST_F(BridgeTest, answers_pass_through_unchanged) {
  // call returns once the answer has come back, including answers sent later from the runtime.
  auto answer = app.call("echo", {{"deviceId", "mic"}, {"n", 3}});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["args"], (Json{{"deviceId", "mic"}, {"n", 3}}));
  EXPECT_EQ((*answer)["window"], "main");

  auto error = app.call("fails");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), (Json{{"code", "RecordingStartFailed"}, {"message", "no"}}));
}

TEST_F(BridgeTest, an_answer_from_a_worker_reaches_the_main_thread) {
  auto answer = app.call("later");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "done");
  EXPECT_TRUE(answered_on_worker);
}

// Calls bridge_call directly with a callback and drains the queued work with run_pending. Each
// command must produce exactly one callback: the first of two answers, a fixed error for a dropped
// responder, and a wrapped message for an exception.
TEST_F(BridgeTest, every_call_gets_exactly_one_answer) {
  std::vector<InvokeResult> answers;
  for (const char* command : {"twice", "forgets", "throws"}) {
    std::vector<InvokeResult> got;
    bridge_call(app, "main", asset_url("/index.html"), Json{{"cmd", command}}.dump(),
                [&](InvokeResult r) { got.push_back(std::move(r)); });
    app.run_pending();
    ASSERT_EQ(got.size(), 1u) << command;
    answers.push_back(got.front());
  }
  EXPECT_EQ(*answers[0], 1);
  EXPECT_EQ(answers[1].error(), "Command forgets ended without an answer");
  EXPECT_EQ(answers[2].error(), "Command throws failed: boom");
}

TEST_F(BridgeTest, an_unknown_command_is_not_found) {
  // The dispatcher returned false, so the bridge answers "not found".
  auto answer = app.call("no_such_command");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Command no_such_command not found");

  // An app with no dispatcher answers the same way as a dispatcher that does not know the command.
  HeadlessApp bare;  // no dispatcher installed at all
  ASSERT_TRUE(bare.create_window(make_window_config("main")));
  EXPECT_EQ(bare.call("echo").error(), "Command echo not found");
}

TEST_F(BridgeTest, a_byte_payload_arrives_as_bytes) {
  // The "bytes" field is base64-decoded before it reaches the dispatcher, and echo returns it as a
  // number array.
  auto answer = app.call_raw(R"({"cmd":"echo","bytes":"AAEC/w=="})");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["bytes"], (Json{0, 1, 2, 255}));
  // Bad base64 refuses the whole call.
  EXPECT_FALSE(app.call_raw(R"({"cmd":"echo","bytes":"not base64!"})"));
}

TEST_F(BridgeTest, malformed_messages_are_refused) {
  // Refused: empty text, a non-object, an object without cmd, a cmd that is not a string, args
  // that are not an object, and broken JSON.
  for (const char* message : {"", "[]", "{}", R"({"cmd":1})", R"({"cmd":"echo","args":[1]})", "{not json"}) {
    auto answer = app.call_raw(message);
    EXPECT_FALSE(answer) << message;
  }
}

// Only `main` showing the embedded assets may call anything, the shell's own commands included.
TEST_F(BridgeTest, only_main_on_the_asset_origin_reaches_commands) {
  // Creates a second real window, so the auth-login rows use an existing label.
  ASSERT_TRUE(app.create_window(make_window_config("auth-login", "https://id.example.com/authorize")));
  // Only the label main on the asset scheme and host is allowed, with or without a path. A longer
  // host, a port, another scheme or another window label is refused.
  struct Case {
    const char* label;
    const char* page;
    bool allowed;
  } cases[] = {
      {"main", "orvel-ui://localhost/index.html", true},
      {"main", "orvel-ui://localhost/", true},
      {"main", "orvel-ui://localhost", true},
      {"main", "orvel-ui://localhost.evil.com/index.html", false},
      {"main", "orvel-ui://localhost:8080/index.html", false},
      {"main", "https://localhost/index.html", false},
      {"main", "orvel://localhost/index.html", false},
      {"main", "about:blank", false},
      {"auth-login", "orvel-ui://localhost/index.html", false},
      {"auth-login", "https://id.example.com/authorize", false},
      {"second", "orvel-ui://localhost/index.html", false},
  };
  for (const auto& c : cases) {
    // The shell's app-version command passes the same check as a dispatcher command.
    for (std::string_view command : {std::string_view("echo"), App::kAppVersionCommand}) {
      auto answer = app.call(command, Json::object(), c.label, c.page);
      EXPECT_EQ(answer.has_value(), c.allowed) << c.label << " " << c.page << " " << command;
      if (!c.allowed) {
        EXPECT_EQ(answer.error(), fmt::format("Command {} not allowed from window `{}` on this page", command,
                                              c.label));
      }
    }
  }
}

// Only the top frame knows its window's token, so a nested frame's message is refused.
TEST_F(BridgeTest, a_message_without_the_top_frames_token_is_refused) {
  const std::string token = new_bridge_token();
  EXPECT_EQ(token.size(), 32u);
  // Each new token is 32 characters, and two calls give different tokens.
  EXPECT_NE(token, new_bridge_token());
  std::string other = token;
  // Changes the first character to a different digit, so the tokens differ in exactly one place.
  other[0] = other[0] == '0' ? '1' : '0';
  // Only the matching token passes. A missing, different or empty token gets the same not-allowed
  // text as a wrong page.
  for (const auto& [sent, allowed] :
       {std::pair<Json, bool>{token, true}, {Json(nullptr), false}, {Json(other), false}, {Json(""), false}}) {
    std::optional<InvokeResult> answer;
    Json message = {{"cmd", "echo"}};
    // A null entry means the message has no token field at all.
    if (!sent.is_null()) message["token"] = sent;
    // The final argument is the token the window expects.
    bridge_call(app, "main", asset_url("/index.html"), message.dump(), [&](InvokeResult r) { answer = std::move(r); },
                token);
    app.run_pending();
    ASSERT_TRUE(answer) << sent;
    EXPECT_EQ(answer->has_value(), allowed) << sent;
    if (!allowed) {
      EXPECT_EQ(answer->error(), "Command echo not allowed from window `main` on this page");
    }
  }
}

TEST_F(BridgeTest, app_version_is_the_build_version) {
  auto answer = app.call(App::kAppVersionCommand);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, deployment::kVersion);
}

// http, https, mailto and tel pass whatever the scheme's case. file, the app's own scheme,
// javascript, ftp and an https URL without a host are refused. Accepted URLs answer null and are
// recorded in call order.
TEST_F(BridgeTest, the_opener_hands_only_its_scope_to_the_system) {
  struct Case {
    const char* url;
    bool opened;
  } cases[] = {
      {"https://app.example.com/help", true},
      {"http://example.com", true},
      {"mailto:support@example.com", true},
      {"tel:+4912345", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"file:///etc/passwd", false},
      {"orvel://callback?code=1", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"ftp://example.com", false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    auto answer = app.call(App::kOpenUrlCommand, {{"url", c.url}});
    EXPECT_EQ(answer.has_value(), c.opened) << c.url;
    if (c.opened) {
      EXPECT_EQ(*answer, nullptr);
      expected.emplace_back(c.url);
    } else {
      EXPECT_EQ(answer.error(), fmt::format("Not allowed to open url {}", c.url));
    }
  }
  EXPECT_EQ(app.opened_urls(), expected);

  // A call without a url argument fails.
  EXPECT_FALSE(app.call(App::kOpenUrlCommand, Json::object()));
  app.set_open_failure("no handler for https");
  // The system opener's failure text is returned unchanged.
  EXPECT_EQ(app.call(App::kOpenUrlCommand, {{"url", "https://x.example"}}).error(), "no handler for https");
}

// main may move within the asset origin. Web and mailto targets are handed to the system, while
// file URLs and look-alike hosts are refused. The auth-login window may stay on its external page.
TEST(NavigationTest, main_stays_on_the_asset_origin) {
  struct Case {
    const char* label;
    const char* target;
    NavigationDecision decision;
  } cases[] = {
      {"main", "orvel-ui://localhost/settings", NavigationDecision::Allow},
      {"main", "https://app.example.com/", NavigationDecision::OpenExternally},
      {"main", "mailto:a@example.com", NavigationDecision::OpenExternally},
      {"main", "file:///etc/passwd", NavigationDecision::Refuse},
      {"main", "orvel-ui://localhost.evil/", NavigationDecision::Refuse},
      {"auth-login", "https://id.example.com/authorize", NavigationDecision::Allow},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.label, c.target), c.decision) << c.label << c.target;
}

}  // namespace
}  // namespace orvel::shell
