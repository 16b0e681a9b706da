// Process start-up: the allocator, logging, the panic hook, TLS, the generated context on its own
// large-stack thread, then the desktop shell and its event loop, whose end (when the last window
// has gone, or on SIGTERM or SIGINT) ends the process once the recording is whole on disk, unless
// a launch meanwhile brought the window back.
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/deep_links.h"
#include "app/dispatcher.h"
#include "app/quit.h"
#include "app/setup.h"
#include "auth/credential_store.h"
#include "core/allocator.h"
#include "core/panic.h"
#include "deployment.h"
#include "logs/crash_report.h"
#include "logs/log.h"
#include "logs/remote_log_layer.h"
#include "logs/startup.h"
#include "platform/single_instance.h"
#include "shell/embedded_assets.h"
#include "shell/generated_context.h"
#include "shell/gtk/gtk_app.h"
#include "shell/notification_service.h"

namespace {

namespace core = orvel::core;
namespace logs = orvel::logs;
namespace shell = orvel::shell;
namespace platform = orvel::platform;

constexpr std::string_view kLogTarget = "orvel_recorder_lib";

// The process-wide TLS set-up that every HTTPS client of the process shares.
void init_tls() {
  static std::atomic<bool> installed{false};
  constexpr std::string_view kFailed = "Failed to install the default TLS crypto provider";
  if (installed.exchange(true)) core::panic(fmt::format("{}: already installed", kFailed));
  if (OPENSSL_init_ssl(0, nullptr) != 1) core::panic(fmt::format("{}: OpenSSL could not be initialised", kFailed));
  if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    core::panic(fmt::format("{}: {}", kFailed, curl_easy_strerror(code)));
  }
}

void install_log_forwarding() {
  logs::install_remote_log_layer(logs::default_shipper_options(
      [] { return orvel::auth::read_secret(orvel::auth::kAccessTokenEntry); }));
}

// The first instance keeps a listener; a later launch hands its arguments over and ends here.
std::unique_ptr<platform::SingleInstance> claim_single_instance(int argc, char** argv) {
  auto instance = platform::SingleInstance::acquire(orvel::deployment::kIdentifier,
                                                    std::vector<std::string>(argv, argv + argc));
  if (!instance) {
    logs::warn(kLogTarget, "Single instance unavailable: {}", instance.error());
    return nullptr;
  }
  if (!*instance) {
    std::fflush(nullptr);
    ::_exit(0);
  }
  return std::move(*instance);
}

void setup(shell::App& app) {
  // The launch's own deep links reach the listener through the shell's announcement.
  if (auto done = orvel::app::setup_app(app); !done) {
    core::panic(fmt::format("Failed to setup app: error encountered during setup hook: {}", done.error()));
  }
}

int start(int argc, char** argv) {
  core::give_large_blocks_back_when_freed();
  // The forwarding layer is the pipeline's last; with no pipeline at all there is none.
  if (const auto logging = logs::init_logging(); logging.opened || !logging.log_path) install_log_forwarding();
  logs::install_crash_panic_hook();
  init_tls();
  shell::GeneratedContext context =
      logs::build_on_context_thread([] { return shell::build_generated_context(shell::embedded_assets()); });

  auto single_instance = claim_single_instance(argc, argv);
  const shell::GtkOptions options = shell::gtk_options_from_args(argc, argv, context);
  auto app = shell::GtkApp::build(std::move(context), options);
  if (!app) {
    logs::error(kLogTarget, "Application error: {}", app.error());
    core::panic(fmt::format("Application error: {}", app.error()));
  }
  shell::App& shell_app = **app;
  // Toasts; without a notification service the program runs on and notices say why.
  if (auto notifications = shell::install_notifications(shell_app); !notifications) {
    logs::warn(kLogTarget, "Notifications are unavailable: {}", notifications.error());
  }
  shell_app.set_command_handler(orvel::app::invoke_handler);
  if (single_instance) orvel::app::listen_for_second_launches(*single_instance, shell_app);
  orvel::app::quit_on_signals(shell_app);
  int status = (*app)->run(setup);
  // After the loop only the recording (its command in flight, its stem, its post-processing) and
  // the instance socket are seen to; nothing else is released: no destructors, no exit handlers.
  // A launch meanwhile brings the window back, and the program carries on.
  while (orvel::app::leave_after_loop(shell_app) == orvel::app::AfterLoop::RunAgain) status = (*app)->run_again();
  single_instance.reset();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  return core::run_main([&] { return start(argc, argv); });
}
