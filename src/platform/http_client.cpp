/*
 * Builds requests, encodes form fields and URL parts, turns response bodies into UTF-8 text and
 * trims them for logs. HttpClient::create only checks the options. send prepares an HttpTransfer
 * that shares no connection, runs it to its end on the calling thread and lets the transfer turn
 * libcurl's result into a response or an error. answer_by_status can then recast a failure after
 * the head as a response.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/app_folders.h"
#include "platform/http_transfer.h"
#include "platform/text_encoding.h"

namespace orvel::platform {
namespace {

// Equal when the lengths match and each byte pair is equal after std::tolower.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

HttpRequest HttpRequest::get(std::string url) { return HttpRequest{"GET", std::move(url), {}, std::nullopt}; }

HttpRequest HttpRequest::post_json(std::string url, std::string json) {
  return HttpRequest{"POST", std::move(url), {{"content-type", "application/json"}}, std::move(json)};
}

HttpRequest HttpRequest::post_form(std::string url,
                                   const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  // Each name and value is encoded on its own, so the field ("a b", "x&y") becomes "a+b=x%26y"; an
  // empty list gives an empty body.
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += form_urlencode(name) + "=" + form_urlencode(value);
  }
  return HttpRequest{"POST", std::move(url), {{"content-type", "application/x-www-form-urlencoded"}},
                     std::move(body)};
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (core::is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '*') out += c;
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (core::is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~') out += c;
    else out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

std::expected<HttpResponse, HttpError> answer_by_status(std::expected<HttpResponse, HttpError> result) {
  // A success, or a failure before the head, passes through unchanged.
  if (result || result.error().stage != HttpStage::Body) return result;
  // A redirect's head followed by a failure is a redirect that could not be followed.
  if (result.error().status < 200 || (result.error().status >= 300 && result.error().status <= 399)) return result;
  HttpError& error = result.error();
  HttpResponse response;
  response.status = error.status;
  response.headers = std::move(error.headers);
  response.body_error = std::move(error.message);
  return response;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::string HttpResponse::text() const { return decode_text(body, header("content-type").value_or("")); }

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  std::string_view rest = content_type;
  // Walks the parameters after each ';' until it meets one named charset; only that first one
  // decides, and any charset other than the three Latin-1 names falls through to UTF-8. For
  // text/html; q=1; Charset="Latin1" the q parameter is skipped, the quotes are stripped and
  // latin1_to_utf8 is used.
  while (true) {
    const auto semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
    const std::string_view parameter = core::trim_ascii_space(rest.substr(0, rest.find(';')));
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos || !iequals(core::trim_ascii_space(parameter.substr(0, equals)), "charset")) continue;
    std::string_view charset = core::trim_ascii_space(parameter.substr(equals + 1));
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') charset = charset.substr(1, charset.size() - 2);
    if (iequals(charset, "iso-8859-1") || iequals(charset, "latin1") || iequals(charset, "windows-1252"))
      return latin1_to_utf8(bytes);
    break;
  }
  return core::lossy_utf8(bytes);
}

std::string body_excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[limit] exists because the text is longer than limit; stepping back over continuation
  // bytes lands on a character's first byte. With limit 3 and "ab€x" (€ as E2 82 AC at 2 to 4),
  // text[3] is 0x82, so the cut moves to 2 and gives "ab…".
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // a continuation byte
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::expected<HttpClient, std::string> HttpClient::create(HttpClientOptions options) {
  if (!curl_ready()) return std::unexpected("the HTTP library failed to initialise");
  if (options.ca_file) {
    std::error_code error;
    // The error code is ignored: a path that cannot be checked counts as missing.
    if (!std::filesystem::is_regular_file(*options.ca_file, error))
      return std::unexpected(fmt::format("CA file '{}' does not exist", options.ca_file->string()));
  }
  return HttpClient(std::move(options));
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  // false: the handle may not keep its connection, so every send opens a new one.
  auto transfer = HttpTransfer::prepare(request, options_, false);
  if (!transfer) return std::unexpected(HttpError{HttpStage::Request, std::move(transfer.error())});
  return (*transfer)->finish(curl_easy_perform((*transfer)->handle()));
}

}  // namespace orvel::platform
