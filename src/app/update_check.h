// check_for_update: is a newer version of the application published? Fetches the latest-version
// file, compares it with the running version and answers the newer version's canonical text, or
// none when the running version is as new or newer.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "platform/http_client.h"

namespace orvel::app {

struct UpdateCheckOptions {
  std::string url;              // the latest-version file
  std::string running_version;  // this build's version
  platform::HttpClientOptions http;
};

// The build's address and version, a total time-out of 10 s per request.
UpdateCheckOptions default_update_check_options();

// Error texts: "client build error: {}", "request error: {}", "unexpected status: {}",
// "read text error: {}", "Can't parse semver information: {}".
std::expected<std::optional<std::string>, std::string> check_for_update(
    const UpdateCheckOptions& options = default_update_check_options());

}  // namespace orvel::app
