// The shell with one embedded page (the program's, or the placeholder), for bench/page_start.sh:
//   page_start_probe          opens `main`; when the page's first command reaches the bridge
//                             (shell commands included), prints the wall-clock time in
//                             nanoseconds and exits
//   page_start_probe --sizes  prints the page's compressed bytes per kind of file
#include "shell/gtk/gtk_app.h"

#include <webkit2/webkit2.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

using namespace orvel::shell;

std::string kind(std::string_view path) {
  const auto dot = path.rfind('.');
  return dot == std::string_view::npos ? "none" : std::string(path.substr(dot + 1));
}

int print_sizes() {
  std::map<std::string, std::size_t> compressed, files;
  for (const EmbeddedFile& file : embedded_assets().slots) {
    if (file.path.empty()) continue;
    compressed[kind(file.path)] += file.brotli.size();
    ++files[kind(file.path)];
  }
  std::size_t total = 0;
  for (const auto& [name, bytes] : compressed) {
    std::printf("%s %zu %zu\n", name.c_str(), files[name], bytes);
    total += bytes;
  }
  std::printf("total %zu\n", total);
  return 0;
}

// Runs before any handler of the bridge's message signal, whichever command the message carries.
gboolean first_message(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--sizes") == 0) return print_sizes();
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER));
  g_signal_add_emission_hook(
      g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER), 0, first_message,
      nullptr, nullptr);
  auto status = run_gtk_app(argc, argv, build_generated_context(embedded_assets()), nullptr, nullptr);
  return status ? *status : 1;
}
