/*
 * Checks showing notifications through a FakeNotifier registered with the headless app. A
 * successful show passes the title and body to the notifier, then emits a "notification-shown"
 * event aimed at the main window. That event carries the payload's id and data. The settings
 * file's enableNotifications entry decides whether anything is shown at all. The file also checks
 * the JSON reader for payloads and the fixed texts of the recording notifications.
 */
#include "settings/notification.h"

#include <gtest/gtest.h>

#include "shell/notification_service.h"
#include "unit/settings/settings_fixture.h"

namespace orvel::settings {
namespace {
using json = core::json::Record;

// The fake records each title and body it accepts. When refuse holds a text, show returns that
// text as its error and records nothing.
class FakeNotifier : public shell::Notifier {
 public:
  std::vector<std::pair<std::string, std::string>> shown;
  std::optional<std::string> refuse;
  std::expected<void, std::string> show(const std::string& title, const std::string& body) override {
    if (refuse) return std::unexpected(*refuse);
    shown.emplace_back(title, body);
    return {};
  }
};

// Two windows are opened, so a passing test also shows that the event goes to "main" alone and not
// to every window.
class Notifications : public test::SettingsFixture {
 protected:
  std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();
  void SetUp() override {
    app.manage<shell::Notifier>(notifier);
    open_window("main");
    open_window("auth-login");
  }
};

// A payload without a body reaches the notifier as an empty string. The event payload dumps with
// its keys sorted, "data" before "id", and data is null when absent.
TEST_F(Notifications, shown_with_defaults_and_announced_through_main_with_sorted_keys) {
  auto payload = notification_payload_from_json(json{{"id", "n1"}, {"title", "Hello"}});
  ASSERT_TRUE(payload);
  ASSERT_TRUE(show_notification(app, state, *payload));
  EXPECT_EQ(notifier->shown, (std::vector<std::pair<std::string, std::string>>{{"Hello", ""}}));
  auto events = app.events_named("notification-shown");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].payload.dump(), R"({"data":null,"id":"n1"})");
}

TEST_F(Notifications, data_comes_back_unchanged) {
  // The data holds a nested array with an object and a null. Comparing the whole event payload
  // shows it passes through unchanged.
  const json data = {{"nested", {1, {{"b", nullptr}}, "x"}}};
  ASSERT_TRUE(show_app_notification(app, state, {"n2", "T", "B", data}));
  EXPECT_EQ(notifier->shown.at(0), (std::pair<std::string, std::string>{"T", "B"}));
  EXPECT_EQ(app.events_named("notification-shown").at(0).payload, (json{{"data", data}, {"id", "n2"}}));
}

// Each round writes an enableNotifications entry whose value is not {"boolean":true}. A fresh
// state has an empty cache, so the file is read each time. The call still succeeds, but neither
// the notifier nor the event list sees anything.
TEST_F(Notifications, anything_but_boolean_true_shows_nothing) {
  for (const char* value : {R"({"boolean":false})", R"({"string":"true"})", "null"}) {
    settings::SettingsState fresh;
    write_settings_text(R"([{"key":"enableNotifications","label":"","description":"","settingType":"boolean","value":)" +
                        std::string(value) + "}]");
    EXPECT_TRUE(show_app_notification(app, fresh, recording_started_notification())) << value;
  }
  EXPECT_TRUE(notifier->shown.empty());
  EXPECT_TRUE(app.events().empty());
}

// The notifier's refusal comes back prefixed with "failed to show notification: ", and no event is
// emitted for the failed toast.
TEST_F(Notifications, a_refusal_is_reported_and_announced_nowhere) {
  notifier->refuse = "no server";
  EXPECT_EQ(show_app_notification(app, state, recording_stopped_notification()).error(),
            "failed to show notification: no server");
  EXPECT_TRUE(app.events().empty());
}

// With the main window closed, the toast is still shown and the call succeeds. Only the event is
// skipped, since its one target is gone.
TEST_F(Notifications, without_main_the_toast_is_still_shown) {
  app.request_close("main");
  ASSERT_TRUE(show_app_notification(app, state, recording_error_notification()));
  EXPECT_EQ(notifier->shown.at(0),
            (std::pair<std::string, std::string>{"Recording Error",
                                                 "Your Orvel audio recording encountered an error and has been stopped."}));
  EXPECT_TRUE(app.events_named("notification-shown").empty());
}

// The object form ignores unknown members such as "extra" and reads a null body as absent. The
// array form takes id, title, body and data by position.
TEST(NotificationPayloadReader, object_and_array_forms) {
  auto object = notification_payload_from_json(json{{"id", "a"}, {"title", "t"}, {"body", nullptr}, {"extra", 1}});
  ASSERT_TRUE(object);
  EXPECT_EQ(object->body, std::nullopt);
  auto array = notification_payload_from_json(json::array({"a", "t", nullptr, nullptr}));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->id, "a");
  EXPECT_EQ(array->data, std::nullopt);

  const struct {
    json value;
    const char* error;
  } refused[] = {
      {json{{"id", "a"}}, "missing field `title`"},
      {json::object(), "missing field `id`"},
      {json::array({"a", "t"}), "invalid length 2, expected struct NotificationPayload with 4 elements"},
      {json::array({"a", "t", nullptr, nullptr, 1}), "invalid length 5, expected fewer elements in array"},
      {json{{"id", 1}, {"title", "t"}}, "invalid type: integer `1`, expected a string"},
      {json{{"id", "a"}, {"title", "t"}, {"body", false}}, "invalid type: boolean `false`, expected a string"},
      {json("a"), "invalid type: string \"a\", expected struct NotificationPayload"},
  };
  // Each refusal's error text is compared whole. The array form needs exactly four elements, and
  // body must be a string or null.
  for (const auto& c : refused) EXPECT_EQ(notification_payload_from_json(c.value).error(), c.error) << c.value.dump();
}

// The stop-failed and error notifications share the id "orvel_recording_error". None of the four
// carries data.
TEST(RecordingNotifications, texts_as_the_user_sees_them) {
  const struct {
    NotificationPayload payload;
    const char *id, *title, *body;
  } cases[] = {
      {recording_started_notification(), "orvel_recording_started", "Recording Started",
       "Your Orvel audio recording has started."},
      {recording_stopped_notification(), "orvel_recording_stopped", "Recording Stopped",
       "Your Orvel audio recording has stopped."},
      {recording_stop_failed_notification(), "orvel_recording_error", "Error Stopping Orvel Recroding",
       "Your Orvel audio recording has a problem."},
      {recording_error_notification(), "orvel_recording_error", "Recording Error",
       "Your Orvel audio recording encountered an error and has been stopped."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.payload.id, c.id);
    EXPECT_EQ(c.payload.title, c.title);
    EXPECT_EQ(c.payload.body, c.body);
    EXPECT_EQ(c.payload.data, std::nullopt);
  }
}

}  // namespace
}  // namespace orvel::settings
