// The desktop shell on GTK 3 with WebKitGTK 4.1 views. Every GTK/WebKit call runs on the main
// thread (the one that built the app); other threads hand work over through the main context.
//
// Start-up:
//   auto app = shell::GtkApp::build(std::move(context), shell::gtk_options_from_args(argc, argv));
//   if (!app) { /* "Application error: {}" */ }
//   (*app)->set_command_handler(dispatcher);
//   int status = (*app)->run(setup);   // windows of the configuration first, then setup
#pragma once

#include "shell/app.h"
#include "shell/generated_context.h"
#include "shell/launch_options.h"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace orvel::shell {

class GtkApp final : public App {
 public:
  // Starts GTK and the web context with the asset scheme; fails when there is no display.
  static std::expected<std::unique_ptr<GtkApp>, std::string> build(GeneratedContext context, GtkOptions options);
  ~GtkApp() override;

  // Creates the configured windows and calls `on_ready` on the loop's first turn, then runs the
  // loop until exit() or until the last window has gone. Returns the exit status.
  int run(std::function<void(App&)> on_ready);
  // After the loop has ended and a window has been made again: runs the loop again until exit()
  // or until the last window has gone (at once when none is left). Returns the exit status.
  int run_again();

  std::expected<void, std::string> create_window(const WindowConfig& config) override;  // main thread
  std::expected<void, std::string> reopen_window(std::string_view label) override;       // main thread
  bool has_window(std::string_view label) const override;  // any thread
  std::vector<std::string> window_labels() const override;  // any thread
  std::expected<void, std::string> close_window(std::string_view label) override;
  // These two act at once on the main thread and are handed over from any other.
  std::expected<void, std::string> focus_window(std::string_view label) override;
  std::expected<void, std::string> navigate_window(std::string_view label, std::string_view url) override;
  void on_window_event(std::string_view label, WindowEventHandler handler) override;
  // Events reach only pages of the embedded assets; a page elsewhere never sees them.
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           const Json& payload) override;
  std::expected<void, std::string> emit_all(std::string_view event, const Json& payload) override;
  std::expected<void, std::string> emit_all_frequent(std::string_view event, const Json& payload) override;
  void run_on_main(std::function<void()> work) override;
  bool on_main_thread() const override;
  void exit(int code) override;

  // For tests: the toolkit objects of a window (null when there is none; main thread).
  WebKitWebView* web_view(std::string_view label) const;
  GtkWindow* gtk_window(std::string_view label) const;
  // For tests: serve the pages from another asset record (kept alive by the caller).
  void set_assets(const EmbeddedAssets* assets);

  struct Impl;

 protected:
  std::expected<void, std::string> open_with_system(const std::string& url) override;

 private:
  explicit GtkApp(std::shared_ptr<Impl> impl);
  // GTK work asked for on another thread goes to the main thread.
  void run_or_hand_over(std::function<void()> work);
  std::expected<void, std::string> emit_to_every_window(std::string_view event, const Json& payload, bool frequent);
  std::shared_ptr<Impl> impl_;
};

// build, install the handler, run. A failed build is the error value (start-up reports it).
std::expected<int, std::string> run_gtk_app(int argc, char** argv, GeneratedContext context,
                                            CommandHandler handler, std::function<void(App&)> on_ready);

}  // namespace orvel::shell
