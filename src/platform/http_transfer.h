// One request on a libcurl easy handle, as every client of the program makes it: the TLS and
// protocol settings, the test seam, the request's headers and body, and the response gathered
// as it arrives. HttpClient performs one at a time; HttpMulti runs several side by side.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace orvel::platform {

// curl_global_init, once; false when it failed.
bool curl_ready();

class HttpTransfer {
 public:
  // `request` is not copied: its URL and body must outlive the transfer. `share_connections`
  // lets the handle reuse and keep connections (a multi handle's pool); otherwise each request
  // has a connection of its own.
  static std::expected<std::unique_ptr<HttpTransfer>, std::string> prepare(const HttpRequest& request,
                                                                          const HttpClientOptions& options,
                                                                          bool share_connections);
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  CURL* handle() const { return curl_; }
  // The answer once libcurl reports the transfer done with `code`.
  std::expected<HttpResponse, HttpError> finish(CURLcode code);

 private:
  HttpTransfer() = default;
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
  static int on_progress(void* user, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total,
                         curl_off_t up_now);

  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  std::array<char, CURL_ERROR_SIZE> detail_{};
  HttpResponse response_;
  bool head_done_ = false;
  std::chrono::seconds stall_timeout_{};
  std::chrono::steady_clock::time_point last_progress_;
  curl_off_t bytes_moved_ = 0;
  bool stalled_ = false;
  bool https_ = false;
  std::size_t max_body_ = 0;
  bool body_too_large_ = false;
};

}  // namespace orvel::platform
