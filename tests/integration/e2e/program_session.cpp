#include "program_session.h"

#include "../logs/child_process.h"
#include "support/temp_home.h"

#include <signal.h>

#include <cstdlib>

extern char** environ;

namespace orvel::test {
namespace fs = std::filesystem;

void ProgramSession::SetUp() {
  if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
    GTEST_SKIP() << "needs the test services (scripts/with-test-services)";
  root_ = make_temp_dir("e2e");
  const fs::path runtime = root_ / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  // The driver and the program inherit it; PULSE_SERVER keeps them on the test audio server.
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  session_ = std::make_unique<WebDriverSession>(ORVEL_PROGRAM);
  ASSERT_TRUE(session_->ok()) << session_->error();
  const auto listening = session_->execute_async(R"js((async () => {
    window.__e2e = [];
    for (const name of ["send-error", "deep-link-received", "recording-normalization-started",
                        "recording-normalized"]) {
      await window.__ORVEL__.listen(name, (e) => window.__e2e.push({name: e.event, payload: e.payload}));
    }
    return true;
  })())js");
  ASSERT_EQ(listening, true) << listening.dump();
}

void ProgramSession::TearDown() {
  if (!session_) return;
  if (const pid_t pid = session_->program_pid(); pid > 0) kill(pid, SIGKILL);
  session_.reset();
}

nlohmann::json ProgramSession::events(const std::string& name) {
  return session_->execute("return window.__e2e.filter((e) => e.name === " + nlohmann::json(name).dump() +
                           ").map((e) => e.payload);");
}

bool ProgramSession::wait_for_event(const std::string& name, std::chrono::milliseconds timeout) {
  return session_->wait_for(
      "window.__e2e.some((e) => e.name === " + nlohmann::json(name).dump() + ")", timeout);
}

nlohmann::json ProgramSession::start_recording() {
  return session_->execute_async(R"js((async () => {
    const invoke = window.__ORVEL__.invoke;
    await invoke("set_selected_device", {deviceId: "mic", deviceType: "input"});
    await invoke("set_selected_device", {deviceId: "speakers", deviceType: "output"});
    return await invoke("start_recording");
  })())js");
}

int ProgramSession::launch_again(const std::vector<std::string>& args) { return launch_program(args, root_); }

int launch_program(const std::vector<std::string>& args, const fs::path& folder) {
  Environment env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (const auto equals = text.find('='); equals != std::string::npos)
      env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  const pid_t pid = spawn_child(ORVEL_PROGRAM, args, env, folder / "second.out", folder / "second.err");
  return wait_child(pid);
}

}  // namespace orvel::test
