/*
 * Builds and reads the addresses of one sign-in: random alphanumeric values from OpenSSL's
 * generator, the S256 code challenge, the authorise URL, and parsing of the callback address.
 * Callback URLs are split by hand before GLib sees them: the fragment is dropped, the query is cut
 * off and decoded with form rules, and only the rest is parsed by GLib. `code_from_callback`
 * extracts and checks `code` and `state`; `callback_url_text` decides whether a navigated address
 * is the app's callback.
 */
#include "auth/login_request.h"

#include <fmt/format.h>
#include <glib.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include "auth/jwt.h"

namespace orvel::auth {
namespace {

constexpr std::string_view kAlphanumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Lets `Uri` release its GLib object with `g_uri_unref` when it goes out of scope.
struct UriFree {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using Uri = std::unique_ptr<GUri, UriFree>;

// A URL split into the part GLib parses and its query, which is read by the form rules alone: GLib
// refuses a broken %-escape anywhere, where a browser keeps it as it is.
struct SplitUrl {
  Uri uri;
  std::optional<std::string> query;
};

std::expected<SplitUrl, std::string> parse_url(std::string_view text) {
  const auto fragment = text.find('#');
  const std::string_view without_fragment = text.substr(0, fragment);
  const auto mark = without_fragment.find('?');
  std::optional<std::string> query;
  // The query is kept raw, without its '?'; no '?' gives no query at all, while a bare trailing
  // '?' gives an empty one.
  if (mark != std::string_view::npos) query = std::string(without_fragment.substr(mark + 1));
  GError* error = nullptr;
  // With no '?', `mark` is npos and the whole fragment-free text is passed to GLib.
  GUri* uri = g_uri_parse(std::string(without_fragment.substr(0, mark)).c_str(), G_URI_FLAGS_ENCODED, &error);
  if (!uri) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  return SplitUrl{Uri(uri), std::move(query)};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a space, a %-escape its byte, a broken escape stays.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string random_alphanumeric(std::size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    std::uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
      throw std::runtime_error("the system's random generator failed");
    // `value >> 26` is the top six bits, 0 to 63; 62 and 63 are rejected and redrawn, so each of
    // the 62 characters is equally likely. A value of 5 << 26 gives 'F'.
    if (value >= 62u << 26) continue;
    out += kAlphanumeric[value >> 26];
  }
  return out;
}

std::string code_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  // The 32-byte digest is encoded with the project's base64url helper.
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string authorize_url(std::string_view origin, const AuthConfig& config, std::string_view state,
                          std::string_view challenge, bool force_prompt) {
  // State and challenge are inserted without percent-encoding; as `login` builds them they contain
  // only alphanumerics and base64url characters.
  return fmt::format(
      "{}/authorize?client_id={}&redirect_uri={}&response_type=code&scope=openid%20profile%20email%20offline_access{}"
      "&state={}&code_challenge={}&code_challenge_method=S256&audience={}",
      origin, platform::percent_encode(config.client_id), platform::percent_encode(kRedirectUri),
      force_prompt ? "&prompt=login" : "", state, challenge, platform::percent_encode(config.audience));
}

std::expected<std::string, std::string> code_from_callback(std::string_view url, std::string_view expected_state) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(fmt::format("Invalid callback URL: {}", parsed.error()));
  std::optional<std::string> code, state;
  std::string_view rest = parsed->query ? std::string_view(*parsed->query) : std::string_view();
  // Pairs are split on '&'; empty pairs from "&&" or a trailing '&' are skipped, and a name
  // without '=' gets an empty value.
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    // A later pair overwrites an earlier one, so "state=a&state=b" yields the state "b".
    if (name == "code") code = std::move(value);
    else if (name == "state") state = std::move(value);
  }
  // State is checked before code, so a missing or wrong state is reported even when a code is
  // present.
  if (!state) return std::unexpected(std::string("No state parameter in callback URL"));
  if (*state != expected_state)
    return std::unexpected(fmt::format("State mismatch: expected '{}', got '{}'", expected_state, *state));
  if (!code) return std::unexpected(std::string("No authorization code in callback URL"));
  return std::move(*code);
}

std::string callback_url_text(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return {};
  const char* scheme = g_uri_get_scheme(parsed->uri.get());
  const char* host = g_uri_get_host(parsed->uri.get());
  if (!scheme || g_ascii_strcasecmp(scheme, "orvel") != 0 || !host || std::string_view(host) != "callback") return {};
  char* text = g_uri_to_string(parsed->uri.get());
  if (!text) return {};
  std::string serialised = text;
  g_free(text);
  // The raw query is re-appended after GLib's serialisation so that escapes GLib would refuse
  // survive; the fragment is not kept.
  if (parsed->query) serialised += "?" + *parsed->query;
  return serialised;
}

}  // namespace orvel::auth
