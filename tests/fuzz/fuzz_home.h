// Every fuzz target runs with HOME, the XDG folders and the runtime folder in a temporary folder
// of its own, so an input that makes the program write files never reaches a real user's.
#pragma once

#include <filesystem>

namespace orvel::fuzz {

// Made once per process on the first call; removed when the process exits normally.
const std::filesystem::path& private_home();

}  // namespace orvel::fuzz
