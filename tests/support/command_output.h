// A shell command line run to its end, as an integration test runs an independent tool (a
// decoder, a reader) on what the program wrote.
#pragma once

#include <filesystem>
#include <string>

namespace orvel::test {

struct CommandResult {
  int status = -1;     // the exit status; -1 when it could not run or did not exit
  std::string output;  // its standard output
};

CommandResult run_command(const std::string& command);

// The length of an audio file as ffprobe reads it; negative when it cannot be read.
double media_seconds(const std::filesystem::path& file);

}  // namespace orvel::test
