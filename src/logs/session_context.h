// The identity of this run, set once by the setup step and read by any thread afterwards: a
// random session id, the host and user names, and the application's log folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvel::logs {

struct SessionContext {
  std::string session_id;  // UUID v4, lower-case, hyphenated
  std::string hostname;    // "unknown" when it cannot be read
  std::string username;    // "<unknown>" when it cannot be read
  std::optional<std::filesystem::path> app_log_dir;
};

// Creates the context unless it exists already (the first value is kept).
void init_session_identity(std::optional<std::filesystem::path> app_log_dir);

// The context once it exists; the pointer stays valid until the process ends.
const SessionContext* session_context();

// {"hostname","sessionId","username"}, or {} before the context exists.
nlohmann::ordered_json get_diagnostics_info();

std::string new_session_id();

}  // namespace orvel::logs
