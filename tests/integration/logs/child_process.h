// Child processes for the start-up tests: each gets exactly the environment the case gives it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orvel::test {

using Environment = std::map<std::string, std::string>;

// Starts `program` with `args` (argv[0] is the program), standard output and error written to
// the files `out` and `err`; -1 when it could not be started.
pid_t spawn_child(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                  const std::filesystem::path& out, const std::filesystem::path& err,
                  const std::filesystem::path& cwd = {});

// The exit status (128 + signal for a killed child), -1 when there is no such child.
int wait_child(pid_t pid);

std::string read_text(const std::filesystem::path& path);

}  // namespace orvel::test
