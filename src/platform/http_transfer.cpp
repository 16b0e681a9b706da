/*
 * Turns an HttpRequest and the client options into a configured libcurl easy handle, collects the
 * response through three callbacks and maps libcurl's result code to a response or an HttpError.
 * on_header rebuilds status and headers for each head and marks when a final head has ended;
 * on_body appends within the size limit; on_progress keeps the stall clock. finish reads the flags
 * they set, so it comes after libcurl reports the transfer done.
 */
#include "platform/http_transfer.h"

#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

namespace orvel::platform {
namespace {

std::string error_text(CURLcode code, const char* detail) {
  // detail is the transfer's libcurl error buffer, empty when libcurl wrote no detail.
  if (detail[0] == '\0') return curl_easy_strerror(code);
  return fmt::format("{} ({})", curl_easy_strerror(code), core::trim_ascii_space(detail));
}

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https:";
  return url.size() >= kScheme.size() && std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

// A line break in a header would smuggle a second header (or a second request).
bool unsafe_header_text(const std::string& s) {
  return s.find_first_of("\r\n") != std::string::npos || s.find('\0') != std::string::npos;
}

}  // namespace

bool curl_ready() {
  // A function-local static: curl_global_init runs once even with several threads, and a failure
  // is kept, not retried.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

std::size_t HttpTransfer::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<HttpTransfer*>(user);
  // Compared as room left rather than as a sum, so no addition can overflow. With a limit of 10, 8
  // bytes held and 3 arriving, 3 exceeds 2 and the transfer fails; returning fewer bytes than
  // given makes libcurl stop with a write error.
  if (size * count > transfer->max_body_ - transfer->response_.body.size()) {
    transfer->body_too_large_ = true;
    return 0;  // ends the transfer
  }
  transfer->response_.body.append(data, size * count);
  return size * count;
}

std::size_t HttpTransfer::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<HttpTransfer*>(user);
  HttpResponse& response = transfer->response_;
  const std::string_view content = core::trim_ascii_space(std::string_view(data, size * count));
  if (content.starts_with("HTTP/")) {
    // A new response (after an interim 1xx or a redirect): start its headers afresh.
    response.headers.clear();
    transfer->head_done_ = false;
    const auto space = content.find(' ');
    // "HTTP/1.1 404 Not Found" gives the three characters after the first space, "404", so 404; a
    // line without a space gives 0.
    response.status = space == std::string_view::npos ? 0 : std::atol(std::string(content.substr(space + 1, 3)).c_str());
  } else if (content.empty()) {
    // A blank line ends a head; only one with a final status counts, so the head of a 100 Continue
    // leaves the stage at Request. A redirect's head counts until the next status line resets it.
    if (response.status >= 200) transfer->head_done_ = true;
  } else if (const auto colon = content.find(':'); colon != std::string_view::npos) {
    // Lines without a colon are dropped.
    response.headers.push_back({std::string(core::trim_ascii_space(content.substr(0, colon))), std::string(core::trim_ascii_space(content.substr(colon + 1)))});
  }
  return size * count;
}

int HttpTransfer::on_progress(void* user, curl_off_t down_total, curl_off_t down_now, curl_off_t up_total,
                              curl_off_t up_now) {
  (void)down_total, (void)up_total;
  auto* transfer = static_cast<HttpTransfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  // Any byte in either direction restarts the stall clock; a non-zero return makes libcurl abort
  // with CURLE_ABORTED_BY_CALLBACK.
  if (down_now + up_now != transfer->bytes_moved_) {
    transfer->bytes_moved_ = down_now + up_now;
    transfer->last_progress_ = now;
    return 0;
  }
  // Kept so finish can tell this abort from others.
  transfer->stalled_ = now - transfer->last_progress_ >= transfer->stall_timeout_;
  return transfer->stalled_ ? 1 : 0;
}

HttpTransfer::~HttpTransfer() {
  if (curl_) curl_easy_cleanup(curl_);
  curl_slist_free_all(headers_);
  curl_slist_free_all(connect_to_);
}

std::expected<std::unique_ptr<HttpTransfer>, std::string> HttpTransfer::prepare(const HttpRequest& request,
                                                                               const HttpClientOptions& options,
                                                                               bool share_connections) {
  std::unique_ptr<HttpTransfer> transfer(new HttpTransfer());
  transfer->curl_ = curl_easy_init();
  if (!transfer->curl_) return std::unexpected("cannot create a transfer");

  const auto append = [](curl_slist*& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    // On failure the list is left as it was, so the destructor still frees what was appended.
    if (next) list = next;
    return next != nullptr;
  };
  for (const auto& h : request.headers) {
    if (h.name.empty() || unsafe_header_text(h.name) || unsafe_header_text(h.value) ||
        h.name.find(':') != std::string::npos)
      return std::unexpected(fmt::format("invalid header value for '{}'", h.name));
    if (!append(transfer->headers_, h.name + ": " + h.value)) return std::unexpected("out of memory");
  }
  // Send the body at once instead of waiting for a "100 Continue".
  if (!append(transfer->headers_, "Expect:")) return std::unexpected("out of memory");
  for (const auto& entry : options.connect_to)
    if (!append(transfer->connect_to_, entry)) return std::unexpected("out of memory");

  CURL* h = transfer->curl_;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The transfer lives on the heap, so detail_ and the callbacks' user pointer keep one address
  // for the handle's life.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer->detail_.data());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may not take a request made over TLS off it.
  transfer->https_ = is_https(request.url);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, transfer->https_ ? "https" : "http,https");
  transfer->max_body_ = options.max_body_bytes;
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!share_connections) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (options.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
    // No CA folder, so only the given bundle is trusted.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (transfer->connect_to_) curl_easy_setopt(h, CURLOPT_CONNECT_TO, transfer->connect_to_);
  if (options.connect_timeout)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  if (options.total_timeout)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  if (options.stall_timeout) {
    // libcurl's own low-speed check averages over several seconds; this counts from the last byte.
    transfer->stall_timeout_ = *options.stall_timeout;
    transfer->last_progress_ = std::chrono::steady_clock::now();
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, transfer.get());
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, transfer->headers_);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, transfer.get());
  if (request.body) {
    // libcurl does not copy POSTFIELDS, so the request's body must outlive the transfer; the
    // explicit size sends a body containing zero bytes whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  }
  // A GET without a body is a plain GET; a body alone makes libcurl POST; any other method, or a
  // GET with a body, is sent as a custom method on the same setup.
  if (request.method == "GET" && !request.body) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  else if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  return transfer;
}

std::expected<HttpResponse, HttpError> HttpTransfer::finish(CURLcode code) {
  // After the head, a failure keeps the status and headers that arrived.
  const auto failed = [this](HttpStage stage, std::string message) {
    if (stage == HttpStage::Request) return std::unexpected(HttpError{stage, std::move(message)});
    return std::unexpected(HttpError{stage, std::move(message), response_.status, std::move(response_.headers)});
  };
  // A failure after a final head has arrived counts as a body failure and keeps that head.
  const HttpStage stage = head_done_ ? HttpStage::Body : HttpStage::Request;
  // Checked first because libcurl reports this stop as a plain write error.
  if (body_too_large_) return failed(HttpStage::Body, fmt::format("response body larger than {} bytes", max_body_));
  if (code == CURLE_ABORTED_BY_CALLBACK && stalled_)
    return failed(stage, fmt::format("no data moved for {} s", stall_timeout_.count()));
  // https itself is allowed, so the protocol refused is that of a redirect's target.
  if (code == CURLE_UNSUPPORTED_PROTOCOL && https_)
    return failed(HttpStage::Request, "redirect from https to another protocol refused");
  if (code != CURLE_OK) return failed(stage, error_text(code, detail_.data()));
  long status = 0;
  // The status libcurl reports for the last response replaces the one parsed from the header
  // lines.
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  response_.status = status;
  // The response is moved out, so finish gives its answer once.
  return std::move(response_);
}

}  // namespace orvel::platform
