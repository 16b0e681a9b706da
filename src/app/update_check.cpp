/*
 * Builds the default options from the deployment constants and runs one version check. The check
 * sends a GET to the configured URL and requires a 2xx status. It then parses both the response
 * body and the running version as semver after trimming ASCII whitespace. Each failing stage maps
 * to its own error text, and only a strictly greater remote version yields a value.
 */
#include "app/update_check.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/semver.h"
#include "deployment.h"
#include "platform/http_status.h"

namespace orvel::app {
namespace {

}  // namespace

UpdateCheckOptions default_update_check_options() {
  UpdateCheckOptions options{deployment::kUpdateUrl, deployment::kVersion, {}};
  options.http.total_timeout = std::chrono::seconds(10);
  return options;
}

std::expected<std::optional<std::string>, std::string> check_for_update(const UpdateCheckOptions& options) {
  auto client = platform::HttpClient::create(options.http);
  if (!client) return std::unexpected(fmt::format("client build error: {}", client.error()));

  auto response = client->send(platform::HttpRequest::get(options.url));
  if (!response) {
    // A failure at the request stage is labelled a request error; a failure at any other stage is
    // reported as a failure reading the text.
    const char* prefix = response.error().stage == platform::HttpStage::Request ? "request error" : "read text error";
    return std::unexpected(fmt::format("{}: {}", prefix, response.error().message));
  }
  // Any status outside 200–299 fails here, e.g. 304 or 404, before the body is parsed.
  if (response->status < 200 || response->status > 299)
    return std::unexpected(fmt::format("unexpected status: {}", platform::status_text(response->status)));

  const std::string text = response->text();
  auto remote = core::parse_semver(core::trim_ascii_space(text));
  if (!remote) return std::unexpected(fmt::format("Can't parse semver information: {}", remote.error()));
  auto running = core::parse_semver(core::trim_ascii_space(options.running_version));
  if (!running) return std::unexpected(fmt::format("Can't parse semver information: {}", running.error()));

  if (*running < *remote) return remote->to_string();
  return std::nullopt;
}

}  // namespace orvel::app
