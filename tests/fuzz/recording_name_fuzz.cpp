// Names from the page for rename, delete, preview and upload: a name the rules accept never
// leaves the Recordings folder, and its side file sits beside it.
#include "library/recording_name.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path folder = "/recordings";
  if (!orvel::library::validate_recording_filename(name)) return 0;
  const auto joined = (folder / std::filesystem::path(std::string(name))).lexically_normal();
  if (joined.parent_path() != folder) std::abort();
  (void)orvel::library::recording_stem(name);
  if (auto side = orvel::library::recording_metadata_path(folder, name); side && side->parent_path() != folder)
    std::abort();
  return 0;
}
