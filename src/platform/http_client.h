// The one HTTP client of the application, over libcurl: TLS 1.2 or newer, peer and host name
// verified against the system's CA store, HTTP/2 where the server offers it, redirects followed
// (never from https to http), a response body no larger than the options allow.
// Each request uses a connection of its own; nothing is shared between requests (HttpMulti, for
// requests side by side, shares them).
//
// Tests reach local servers through the seam in HttpClientOptions (a CA file and a connect-to
// mapping), set in code only: URLs keep "https://" and their real host name, certificates are
// still checked, and nothing is read from the environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::platform {

struct HttpClientOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;
  // From the start of the connection until the body has been read.
  std::optional<std::chrono::milliseconds> total_timeout;
  // A transfer that moves no data, in either direction, for this long fails ("no data moved for
  // {} s"); checked about once a second.
  std::optional<std::chrono::seconds> stall_timeout;
  // A longer body fails the request ("response body larger than N bytes").
  std::size_t max_body_bytes = 16 * 1024 * 1024;

  // Test seam. ca_file: trust this PEM bundle instead of the system store. connect_to: entries
  // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT", e.g. "app.zentri.io:443:127.0.0.1:40123".
  std::optional<std::filesystem::path> ca_file;
  std::vector<std::string> connect_to;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;

  static HttpRequest get(std::string url);
  static HttpRequest post_json(std::string url, std::string json);
  // application/x-www-form-urlencoded, fields in the given order.
  static HttpRequest post_form(std::string url, const std::vector<std::pair<std::string, std::string>>& fields);
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // of the final response, in arrival order
  std::string body;                 // the raw bytes
  // Set only by answer_by_status(): the body failed to arrive after the head (it is then empty).
  std::optional<std::string> body_error;

  // First header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The body decoded by the charset of its content type (UTF-8 when none is named); bytes that
  // do not decode are replaced.
  std::string text() const;
};

enum class HttpStage {
  Request,  // building or sending the request, or receiving the response head
  Body,     // receiving the body after the head arrived
};

struct HttpError {
  HttpError(HttpStage stage, std::string message, long status = 0, std::vector<HttpHeader> headers = {})
      : stage(stage), message(std::move(message)), status(status), headers(std::move(headers)) {}

  HttpStage stage;
  std::string message;
  long status;                      // Body: the status of the head that arrived
  std::vector<HttpHeader> headers;  // Body: the head's headers
};

// The answer decided by its status first: a body that fails after the head arrived still gives
// the response, with an empty body and the failure in body_error, for callers that need the body
// only for some statuses. Only a failure before the head remains an error.
std::expected<HttpResponse, HttpError> answer_by_status(std::expected<HttpResponse, HttpError> result);

class HttpClient {
 public:
  // Fails with a text when the options cannot be used (a CA file that does not exist).
  static std::expected<HttpClient, std::string> create(HttpClientOptions options = {});

  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
  HttpClientOptions options_;
};

// application/x-www-form-urlencoded: ASCII letters, digits, "*-._" stay, a space is "+", every
// other byte is "%" and two upper-case hexadecimal digits.
std::string form_urlencode(std::string_view text);
// RFC 3986: ASCII letters, digits, "-", ".", "_" and "~" stay, every other byte is "%XX".
std::string percent_encode(std::string_view text);

// Text of `bytes` as `content_type` ("text/plain; charset=iso-8859-1") says.
std::string decode_text(std::string_view bytes, std::string_view content_type);

// A response body as it may go into a log: at most `limit` bytes, cut at a character boundary,
// with "…" after a cut.
std::string body_excerpt(std::string_view text, std::size_t limit = 512);

}  // namespace orvel::platform
