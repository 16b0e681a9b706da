// Whatever a page sends through the bridge, every command answers once with a value or a clear
// error text, nothing crashes, and no file outside the program's own folders is touched.
#include "app/dispatcher.h"

#include "audio/recording/recording_state.h"
#include "settings/settings_state.h"
#include "audio/devices.h"
#include "auth/login_state.h"
#include "auth/session_check.h"
#include "settings/settings_store.h"
#include "shell/headless_app.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using orvel::shell::HeadlessApp;
using orvel::shell::Json;

namespace {

// Commands that wait on the user or the network by design; each still gets one hostile call.
bool waits_by_design(std::string_view command) {
  static const std::set<std::string_view> commands = {"check_for_update", "export_logs", "get_session",
                                                      "session_delete", "refresh_access_token",
                                                      "revoke_refresh_token"};
  return commands.contains(command);
}

// Every member name a command reads, and names a file-handling command would read.
const char* const kKeys[] = {"deviceId", "deviceType", "key", "value", "payload", "message", "level", "extra",
                             "filename", "oldFilename", "newFilename", "apiUrl", "id", "name", "path", "url"};

// The members each command reads; a command not listed gets every name above.
std::vector<const char*> keys_read_by(std::string_view command) {
  static const std::map<std::string_view, std::vector<const char*>> reads = {
      {"set_selected_device", {"deviceId", "deviceType"}},
      {"toggle_selected_device", {"deviceId"}},
      {"update_setting", {"key", "value"}},
      {"show_notification", {"payload"}},
      {"send_logs", {"message", "level", "extra"}},
      {"rename_recording", {"oldFilename", "newFilename"}},
      {"delete_recordings", {"filename"}},
      {"preview_recording", {"filename"}},
      {"upload_recording", {"filename", "apiUrl"}},
      {"cancel_upload", {"filename"}},
  };
  if (auto found = reads.find(command); found != reads.end()) return found->second;
  static const std::map<std::string_view, bool> no_arguments = {
      {"enable_keys", true}, {"cancel_login", true}, {"disable_keys", true}, {"read_settings", true},
      {"stop_recording", true}, {"pause_recording", true}, {"start_recording", true}, {"resume_recording", true},
      {"status_recording", true}, {"get_audio_devices", true}, {"focus_login_window", true},
      {"get_diagnostics_info", true}, {"refresh_audio_devices", true}, {"get_login_system_profile", true},
      {"get_recordings", true},
      {"reconcile_active_recording_devices", true}};
  if (no_arguments.contains(command)) return {"deviceId"};
  return std::vector<const char*>(std::begin(kKeys), std::end(kKeys));
}

std::vector<Json> hostile_values() {
  std::vector<Json> values = {Json(5), Json(-1), Json(1.5), Json(true), Json(nullptr), Json::array(),
                              Json::object(), Json::array({Json::object()})};
  for (const char* text : {"..", "../../../../etc/passwd", "/tmp/orvel-hostile", "a/b", "a\\b", "", " ", "Ctrl+"})
    values.emplace_back(text);
  values.emplace_back(std::string("a\0b", 3));
  values.emplace_back(std::string(300, 'x'));                  // longer than any file name may be
  values.emplace_back(std::string(5000, '/') + "x");
  values.push_back(Json{{"boolean", "yes"}});
  values.push_back(Json{{"string", std::string(300, 'k')}});
  return values;
}

std::map<fs::path, fs::file_time_type> snapshot(const fs::path& root) {
  std::map<fs::path, fs::file_time_type> files;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ignored;
    if (it->is_regular_file(ignored)) files[it->path()] = it->last_write_time(ignored);
  }
  return files;
}

class HostileInput : public testing::Test {
 protected:
  void SetUp() override {
    // No audio server and no desktop: a recording command must fail, not reach the machine's.
    setenv("PULSE_SERVER", (home_.root() / "no-pulse").c_str(), 1);
    unsetenv("DISPLAY");
    app_.manage_new<orvel::settings::SettingsState>();
    app_.manage_new<orvel::recording::RecordingState>();
    app_.manage_new<orvel::recording::RecordingProcessingState>();
    app_.manage_new<orvel::auth::LoginState>();
    app_.manage_new<orvel::auth::JwksCache>();
    app_.set_command_handler(orvel::app::invoke_handler);
    (void)app_.create_window(orvel::shell::make_window_config("main"));
    // A recording to rename, delete and preview with hostile names.
    const fs::path recordings = home_.data_home() / "com.orvelhq.orvel-recorder" / "Recordings";
    fs::create_directories(recordings);
    std::ofstream(recordings / "a.wav") << "RIFF";
    before_ = snapshot(home_.root());
  }

  // An answer arrived, and any error is a text for the page.
  void expect_clear_answer(std::string_view command, const orvel::shell::InvokeResult& answer,
                           const std::string& what) {
    if (answer) return;
    // A text, or an error record with its code and text.
    const Json& error = answer.error();
    const bool record = error.is_object() && error.contains("code") && error.value("message", Json()).is_string();
    ASSERT_TRUE(error.is_string() || record) << command << " " << what << ": " << error.dump();
    const auto text = (record ? error["message"] : error).get<std::string>();
    EXPECT_FALSE(text.empty()) << command << " " << what;
    EXPECT_FALSE(text.starts_with("no answer from")) << text;
  }

  // Files the program may write: its data folder and an exported log archive on the desktop.
  void expect_only_own_folders_touched() {
    const fs::path own = home_.data_home() / "com.orvelhq.orvel-recorder";
    for (const auto& [path, written] : snapshot(home_.root())) {
      auto old = before_.find(path);
      if (old != before_.end() && old->second == written) continue;
      const auto rel = path.lexically_relative(own);
      const bool inside_own = !rel.empty() && *rel.begin() != "..";
      const bool exported_logs = path.parent_path().filename() == "Desktop" &&
                                 path.filename().string().starts_with("orvel-logs-");
      EXPECT_TRUE(inside_own || exported_logs) << path;
    }
    EXPECT_FALSE(fs::exists("/tmp/orvel-hostile"));
  }

  orvel::test::TempHome home_;
  HeadlessApp app_;
  std::map<fs::path, fs::file_time_type> before_;
};

TEST_F(HostileInput, EveryCommandAnswersEveryMalformedArgument) {
  const auto values = hostile_values();
  // Under the sanitizers every byte costs many times more: 10 MB a key ran past ten minutes under
  // AddressSanitizer on a busy machine, where 1 MB still shows a big value is read and refused.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::string huge(1024 * 1024, 'h');
#else
  const std::string huge(10 * 1024 * 1024, 'h');
#endif
  for (const auto& entry : orvel::app::command_table()) {
    const std::string_view command = entry.name;
    const auto call = [&](Json args, const std::string& what) {
      auto answer = app_.call(command, std::move(args), "main", "", std::chrono::seconds(60));
      expect_clear_answer(command, answer, what);
    };
    if (command == "login") continue;  // answers when the user finishes signing in
    Json everything = Json::object();
    for (const char* key : kKeys) everything[key] = "../x";
    everything["__proto__"] = Json::object();
    call(everything, "every key with a path");
    if (waits_by_design(command)) continue;

    for (Json args : {Json::array(), Json("x"), Json(7), Json(nullptr), Json::object()}) call(args, args.dump());
    for (const char* key : keys_read_by(command)) {
      for (const auto& value : values) call(Json{{key, value}}, std::string(key) + "=" + value.dump());
      call(Json{{key, huge}}, std::string(key) + " huge");
    }
    // Valid members beside hostile ones: the reader goes on to the next member.
    for (const auto& value : values) {
      if (command == "set_selected_device") call(Json{{"deviceId", "mic"}, {"deviceType", value}}, "deviceType");
      if (command == "update_setting") {
        call(Json{{"key", "systemRecordKey"}, {"value", value}}, "value");
        call(Json{{"key", "systemRecordKey"}, {"value", Json{{"string", value}}}}, "value.string");
      }
      if (command == "show_notification")
        call(Json{{"payload", Json{{"id", value}, {"title", value}, {"body", value}, {"data", value}}}}, "payload");
      if (command == "send_logs") call(Json{{"message", value}, {"level", "info"}, {"extra", value}}, "message");
      if (command == "rename_recording") {
        call(Json{{"oldFilename", "a.wav"}, {"newFilename", value}}, "newFilename");
        call(Json{{"oldFilename", value}, {"newFilename", "b.wav"}}, "oldFilename");
      }
    }
    if (HasFatalFailure()) return;
  }
  expect_only_own_folders_touched();
}

TEST_F(HostileInput, DeeplyNestedAndBrokenMessagesAreRefusedOrAnswered) {
  const std::string deep_array = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string deep_object = [] {
    std::string text;
    for (int i = 0; i < 100'000; ++i) text += "{\"a\":";
    text += "1";
    text += std::string(100'000, '}');
    return text;
  }();
  for (const auto& entry : orvel::app::command_table()) {
    if (waits_by_design(entry.name) || entry.name == "login") continue;
    const std::string name(entry.name);
    for (const auto& nested : {deep_array, deep_object}) {
      for (const std::string& message :
           {"{\"cmd\":\"" + name + "\",\"args\":" + nested + "}",
            "{\"cmd\":\"" + name + "\",\"args\":{\"key\":" + nested + ",\"value\":" + nested + ",\"payload\":" + nested +
                ",\"deviceId\":" + nested + ",\"message\":" + nested + ",\"level\":" + nested + "}}"}) {
        auto answer = app_.call_raw(message, "main", "", std::chrono::seconds(60));
        expect_clear_answer(entry.name, answer, "nested");
      }
    }
    for (const std::string& broken :
         {"{\"cmd\":\"" + name + "\",\"args\":{\"deviceId\":\"a\\u0000b\"}}", "{\"cmd\":\"" + name + "\",\"args\":",
          "{\"cmd\":\"" + name + "\",\"args\":{},\"args\":[]}", "{\"cmd\":\"" + name + "\",\"bytes\":\"@@@\"}",
          "{\"cmd\":\"" + name + "\",\"args\":{\"deviceId\":\"\xff\xfe\",\"key\":\"\xc3\"}}",
          "{\"cmd\":\"" + name + "\",\"args\":{\"deviceId\":\"\\ud800\",\"message\":\"\\udc00x\"}}"}) {
      auto answer = app_.call_raw(broken, "main", "", std::chrono::seconds(60));
      expect_clear_answer(entry.name, answer, broken);
    }
    if (HasFatalFailure()) return;
  }
  expect_only_own_folders_touched();
}

}  // namespace
