#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/app_folders.h"
#include "platform/text_encoding.h"

namespace orvel::platform {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct Transfer {
  HttpResponse response;
  bool head_done = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->response.body.append(data, size * count);
  return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  const std::string_view content = trim(line);
  if (content.starts_with("HTTP/")) {
    // A new response (after an interim 1xx or a redirect): start its headers afresh.
    transfer->response.headers.clear();
    const auto space = content.find(' ');
    transfer->response.status = space == std::string_view::npos ? 0 : std::atol(std::string(content.substr(space + 1, 3)).c_str());
  } else if (content.empty()) {
    if (transfer->response.status >= 200) transfer->head_done = true;
  } else if (const auto colon = content.find(':'); colon != std::string_view::npos) {
    transfer->response.headers.push_back(
        {std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))});
  }
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string error_text(CURLcode code, const char* detail) {
  if (detail[0] == '\0') return curl_easy_strerror(code);
  return fmt::format("{} ({})", curl_easy_strerror(code), trim(detail));
}

}  // namespace

HttpRequest HttpRequest::get(std::string url) { return HttpRequest{"GET", std::move(url), {}, std::nullopt}; }

HttpRequest HttpRequest::post_json(std::string url, std::string json) {
  return HttpRequest{"POST", std::move(url), {{"content-type", "application/json"}}, std::move(json)};
}

HttpRequest HttpRequest::post_form(std::string url,
                                   const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  const auto escape = [](const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') out += static_cast<char>(c);
      else if (c == ' ') out += '+';
      else out += fmt::format("%{:02X}", c);
    }
    return out;
  };
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += escape(name) + "=" + escape(value);
  }
  return HttpRequest{"POST", std::move(url), {{"content-type", "application/x-www-form-urlencoded"}},
                     std::move(body)};
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::string HttpResponse::text() const { return decode_text(body, header("content-type").value_or("")); }

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  std::string_view rest = content_type;
  while (true) {
    const auto semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
    const std::string_view parameter = trim(rest.substr(0, rest.find(';')));
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos || !iequals(trim(parameter.substr(0, equals)), "charset")) continue;
    std::string_view charset = trim(parameter.substr(equals + 1));
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') charset = charset.substr(1, charset.size() - 2);
    if (iequals(charset, "iso-8859-1") || iequals(charset, "latin1") || iequals(charset, "windows-1252"))
      return latin1_to_utf8(bytes);
    break;
  }
  return lossy_utf8(bytes);
}

std::expected<HttpClient, std::string> HttpClient::create(HttpClientOptions options) {
  if (!curl_ready()) return std::unexpected("the HTTP library failed to initialise");
  if (options.ca_file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(*options.ca_file, error))
      return std::unexpected(fmt::format("CA file '{}' does not exist", options.ca_file->string()));
  }
  return HttpClient(std::move(options));
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  const auto fail = [](std::string message) {
    return std::unexpected(HttpError{HttpStage::Request, std::move(message)});
  };
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("cannot create a transfer");

  std::unique_ptr<curl_slist, ListDeleter> headers;
  const auto append = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& h : request.headers) {
    // A line break in a header would smuggle a second header (or a second request).
    const auto bad = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos || s.find('\0') != std::string::npos; };
    if (h.name.empty() || bad(h.name) || bad(h.value) || h.name.find(':') != std::string::npos)
      return fail(fmt::format("invalid header value for '{}'", h.name));
    if (!append(h.name + ": " + h.value)) return fail("out of memory");
  }
  // Send the body at once instead of waiting for a "100 Continue".
  if (!append("Expect:")) return fail("out of memory");

  char detail[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  curl_slist* connect_to = nullptr;
  std::unique_ptr<curl_slist, ListDeleter> connect_to_guard;
  for (const auto& entry : options_.connect_to) {
    connect_to = curl_slist_append(connect_to, entry.c_str());
    (void)connect_to_guard.release();
    connect_to_guard.reset(connect_to);
  }

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (options_.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
  if (options_.connect_timeout)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout->count()));
  if (options_.total_timeout)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout->count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  }
  if (request.method == "GET" && !request.body) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  else if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    return std::unexpected(
        HttpError{transfer.head_done ? HttpStage::Body : HttpStage::Request, error_text(code, detail)});
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  return std::move(transfer.response);
}

}  // namespace orvel::platform
