// The real shell and page with a test dispatcher, for WebDriver sessions ("--automation").
#include "shell/gtk/gtk_app.h"

#include <cstdio>

int main(int argc, char** argv) {
  using namespace orvel::shell;
  auto status = run_gtk_app(
      argc, argv, build_generated_context(embedded_assets()),
      [](App&, Invoke invoke, Responder respond) {
        if (invoke.command != "echo") return false;
        respond(Json{{"args", invoke.args}, {"window", invoke.window_label}});
        return true;
      },
      nullptr);
  if (!status) {
    std::fprintf(stderr, "Application error: %s\n", status.error().c_str());
    return 1;
  }
  return *status;
}
