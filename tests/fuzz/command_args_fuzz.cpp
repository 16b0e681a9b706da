// Arguments from the page for every command that reads any: the first byte picks the command,
// the rest is its JSON arguments (any JSON value). Each call answers once, with a value or an
// error string, and never more than the page's call allows.
#include "app/dispatcher.h"

#include "fuzz_app.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::array kCommands = {
    std::string_view("set_selected_device"), std::string_view("toggle_selected_device"),
    std::string_view("update_setting"),      std::string_view("show_notification"),
    std::string_view("send_logs"),           std::string_view("rename_recording"),
    std::string_view("delete_recordings"),   std::string_view("preview_recording"),
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& app = orvel::fuzz::fuzz_app();
  const std::string_view command = kCommands[data[0] % kCommands.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto args = orvel::shell::Json::parse(text, nullptr, false);
  if (args.is_discarded()) return 0;
  auto answer = app.call(command, std::move(args), "main", "", std::chrono::seconds(30));
  if (!answer && !answer.error().is_string()) std::abort();
  // A command that never answers hangs the page's call for good.
  if (!answer && answer.error().get<std::string>().starts_with("no answer from")) std::abort();
  app.clear_events();
  return 0;
}
