/*
 * Reads a page's JSON message into an Invoke and checks that it comes from window main while that
 * window shows the embedded assets. When a token is set, it must also come from the top frame.
 * Messages that pass go to App::handle_invoke together with the responder. Navigation decisions
 * and the bridge check rely on the same exact-origin test, and replies are wrapped as ok/err
 * envelopes.
 */
#include "shell/bridge.h"

#include "core/json.h"
#include "core/panic.h"
#include "logs/log.h"
#include "shell/opener.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

namespace orvel::shell {
namespace {

constexpr std::string_view kLogTarget = "orvel_recorder_lib::shell::bridge";

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Only padded base64 in whole four-character groups is accepted; an empty string decodes to no
  // bytes without calling OpenSSL.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  if (text.empty()) return out;
  const int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.ends_with("==")) padding = 2;
  else if (text.ends_with('=')) padding = 1;
  // EVP_DecodeBlock counts padding as zero bytes, so "TWE=" reports 3, and its one '=' trims the
  // result to 2.
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

std::expected<Invoke, std::string> read_message(std::string_view message, std::string& token) {
  // Depth is checked on the raw text before parsing; parsing without exceptions yields a discarded
  // value on malformed JSON.
  if (core::json::nesting_beyond(message)) return std::unexpected("invalid bridge message: nested too deeply");
  Json parsed = Json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::unexpected("invalid bridge message");
  // The token is stored as soon as it is read, before the command is validated; a missing or
  // non-string token leaves it empty.
  if (auto sent = parsed.find("token"); sent != parsed.end() && sent->is_string()) token = sent->get<std::string>();
  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) return std::unexpected("invalid bridge message: no command name");
  Invoke invoke;
  invoke.command = cmd->get<std::string>();
  // An explicit null "args" counts as absent; any other non-object is refused.
  if (auto args = parsed.find("args"); args != parsed.end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected(fmt::format("invalid args for command {}", invoke.command));
    invoke.args = std::move(*args);
  }
  if (auto bytes = parsed.find("bytes"); bytes != parsed.end()) {
    // A "bytes" field that is not a string, or is not valid base64, refuses the whole message.
    auto decoded = bytes->is_string() ? decode_base64(bytes->get<std::string>()) : std::nullopt;
    if (!decoded) return std::unexpected(fmt::format("invalid byte payload for command {}", invoke.command));
    invoke.bytes = std::move(*decoded);
  }
  return invoke;
}

}  // namespace

std::string asset_url(std::string_view path) { return fmt::format("{}{}", kAssetOrigin, path); }

bool is_asset_origin(std::string_view page_uri) {
  if (!page_uri.starts_with(kAssetOrigin)) return false;
  const std::string_view rest = page_uri.substr(kAssetOrigin.size());
  // "orvel-ui://localhost.evil" or "orvel-ui://localhost:80" is another origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool bridge_allowed(std::string_view window_label, std::string_view page_uri) {
  return window_label == kMainWindow && is_asset_origin(page_uri);
}

NavigationDecision decide_navigation(std::string_view window_label, std::string_view target_uri) {
  // Windows other than main are never restricted, and main may always go to its own assets or to a
  // blank page.
  if (window_label != kMainWindow || is_asset_origin(target_uri) || target_uri == "about:blank")
    return NavigationDecision::Allow;
  return opener_allows(target_uri) ? NavigationDecision::OpenExternally : NavigationDecision::Refuse;
}

std::string new_bridge_token() {
  std::array<unsigned char, 16> bytes{};
  // Sixteen random bytes give the 32 hex digits; when no random bytes are available the program
  // panics instead of issuing a token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) core::panic("no random bytes for the bridge token");
  std::string token;
  for (unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

void bridge_call(App& app, std::string_view window_label, std::string_view page_uri, std::string_view message,
                 Responder respond, std::string_view top_frame_token) {
  std::string token;
  auto invoke = read_message(message, token);
  // A malformed message is answered before the sender is checked, so any window receives the parse
  // error.
  if (!invoke) {
    respond(std::unexpected(Json(invoke.error())));
    return;
  }
  // The address is the view's, which says what the top frame shows but not which frame sent the
  // message. The content-security policy forbids frames; should one load all the same, it lacks
  // the top frame's token and is refused here.
  const bool from_top_frame = top_frame_token.empty() || token == top_frame_token;
  if (!bridge_allowed(window_label, page_uri) || !from_top_frame) {
    // The page's address is not logged: it may be a sign-in callback.
    logs::warn(kLogTarget, "Refused command {} from window {}", invoke->command, window_label);
    respond(std::unexpected(
        Json(fmt::format("Command {} not allowed from window `{}` on this page", invoke->command, window_label))));
    return;
  }
  // The window label comes from the caller and not from the message.
  invoke->window_label = std::string(window_label);
  app.handle_invoke(std::move(*invoke), std::move(respond));
}

Json reply_envelope(const InvokeResult& result) {
  Json envelope = Json::object();
  if (result) envelope["ok"] = *result;
  else envelope["err"] = result.error();
  return envelope;
}

}  // namespace orvel::shell
