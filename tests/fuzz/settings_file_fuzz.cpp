// settings.json as the user (or a damaged disk) left it: whatever the text, reading gives the
// defaults merged with what could be read, and what is written back reads back the same.
#include "settings/settings_store.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = orvel::settings::parse_settings(text);
  if (!settings) return 0;
  const auto written = orvel::settings::serialise_settings(*settings);
  auto again = orvel::settings::parse_settings(written);
  if (!again || *again != *settings) std::abort();
  return 0;
}
