/*
 * Runs a shell command through popen, gathering its whole standard output and its exit status, and
 * uses that to read an audio file's length with ffprobe.
 */
#include "support/command_output.h"

#include <sys/wait.h>

#include <cstdio>

namespace orvel::test {

CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  const int status = pclose(pipe);
  if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

double media_seconds(const std::filesystem::path& file) {
  const auto probed = run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'");
  double seconds = -1;
  // When ffprobe fails or prints no number, sscanf leaves seconds at -1, so the result stays
  // negative.
  if (probed.status == 0) (void)std::sscanf(probed.output.c_str(), "%lf", &seconds);
  return seconds;
}

}  // namespace orvel::test
