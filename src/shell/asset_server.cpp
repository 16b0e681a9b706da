/*
 * Turns a request path into a lookup key and tries it against the embedded table, with fallbacks
 * that end at the index page. It decompresses the first file that decodes and gives it a content
 * type. The type comes from the body's leading bytes when a known signature matches, and from the
 * extension otherwise, with .svg fixed ahead of both. HTML answers also carry the configured
 * content-security policy, completed with the table's script hashes and the page's own inline
 * hashes.
 */
#include "shell/asset_server.h"

#include "core/text.h"
#include "logs/log.h"
#include "shell/content_security_policy.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace orvel::shell {
namespace {

constexpr std::string_view kLogTarget = "orvel_recorder_lib::shell::assets";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the percent sign, or else it is copied unchanged:
    // "a%2Db" gives "a-b", while "50%" and "%zz" stay as they are.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool starts_with(std::span<const std::uint8_t> body, std::string_view prefix) {
  return body.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), body.begin(), [](char a, std::uint8_t b) {
           return static_cast<std::uint8_t>(a) == b;
         });
}

bool looks_like_html(std::span<const std::uint8_t> body) {
  // Leading whitespace is skipped and at most 16 lowercased bytes are kept, which is enough for
  // the longest tag, "<!doctype html", at 14.
  std::size_t i = 0;
  while (i < body.size() && std::isspace(body[i])) ++i;
  std::string head;
  for (std::size_t k = i; k < body.size() && head.size() < 16; ++k)
    head += static_cast<char>(std::tolower(body[k]));
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<!--"}) {
    if (!head.starts_with(tag)) continue;
    // A tag counts only at the end of the sampled head or when a space or ">" follows it, so
    // "<header" does not pass as "<head".
    if (head.size() == tag.size()) return true;
    const char next = head[tag.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

std::optional<std::string> sniff(std::span<const std::uint8_t> body) {
  if (starts_with(body, "wOFF") || starts_with(body, "wOF2")) return "application/font-woff";
  if (starts_with(body, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts_with(body, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with(body, "GIF87a") || starts_with(body, "GIF89a")) return "image/gif";
  if (starts_with(body, "%PDF-")) return "application/pdf";
  // WebP needs "RIFF" at offset 0 and "WEBP" at offset 8; the size check keeps the subspan in
  // range.
  if (body.size() >= 12 && starts_with(body, "RIFF") && starts_with(body.subspan(8), "WEBP")) return "image/webp";
  if (looks_like_html(body)) return "text/html";
  return std::nullopt;
}

std::string type_by_extension(std::string_view path) {
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  // A name without a dot is binary; a trailing dot leaves an empty extension, which the table's
  // last entry also maps to binary.
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes = {{
      {"css", "text/css"}, {"less", "text/css"}, {"sass", "text/css"}, {"styl", "text/css"},
      {"csv", "text/csv"}, {"html", "text/html"}, {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"json", "application/json"},
      {"jsonld", "application/ld+json"}, {"mp4", "video/mp4"}, {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"}, {"svg", "image/svg+xml"}, {"txt", "text/plain"},
      {"", "application/octet-stream"},
  }};
  for (const auto& [extension, type] : kTypes)
    if (extension == ext) return std::string(type);
  return "text/html";
}

}  // namespace

std::string asset_key(std::string_view url_path) {
  // One trailing slash is dropped before decoding, so "/docs/" and "/docs" both give "docs", and
  // "/" gives "index.html".
  if (url_path.ends_with('/')) url_path.remove_suffix(1);
  std::string path = core::lossy_utf8(percent_decode(url_path));
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

std::optional<std::vector<std::uint8_t>> decompress_asset(const EmbeddedFile& file) {
  // One call into a buffer of the recorded size: a stream that is broken, ends early, or
  // decodes to any other size is corrupt.
  std::vector<std::uint8_t> out(file.size + 1);
  // The spare byte past the recorded size lets a stream that decodes one byte too long succeed and
  // then fail the size check; longer streams fail for lack of room.
  std::size_t decoded = out.size();
  if (BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &decoded, out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != file.size)
    return std::nullopt;
  out.resize(decoded);
  return out;
}

std::string asset_content_type(std::string_view path, std::span<const std::uint8_t> body) {
  // Checked before sniffing, so an SVG that opens with "<!--" is not taken for HTML; the suffix
  // test is case-sensitive.
  if (path.ends_with(".svg")) return "image/svg+xml";
  // A signature overrides the extension: an HTML body stored under "/x.js" is served as
  // "text/html".
  if (auto type = sniff(body)) return *type;
  return type_by_extension(path);
}

std::expected<AssetResponse, std::string> serve_asset(const EmbeddedAssets& assets, std::string_view url_path,
                                                      std::string_view policy) {
  const std::string key = asset_key(url_path);
  // For "docs" the order is "/docs", "/docs.html", "/docs/index.html", then "/index.html", so
  // unknown paths land on the index page.
  const std::array<std::string, 4> candidates = {"/" + key, "/" + key + ".html", "/" + key + "/index.html",
                                                 "/index.html"};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const EmbeddedFile* file = assets.find(candidates[i]);
    // A missing file and a file whose stream fails to decode both move on to the next candidate.
    auto body = file ? decompress_asset(*file) : std::nullopt;
    if (!body) {
      if (i + 1 < candidates.size())
        logs::debug(kLogTarget, "Asset {} not found, trying {}", candidates[i], candidates[i + 1]);
      continue;
    }
    AssetResponse response{candidates[i], std::move(*body), "", std::nullopt};
    response.content_type = asset_content_type(response.path, response.body);
    // Only answers whose path ends in ".html" carry a policy, and the inline hashes are looked up
    // under that same path.
    if (response.path.ends_with(".html"))
      response.content_security_policy =
          complete_policy(policy, assets.script_hashes, assets.inline_hashes(response.path));
    return response;
  }
  // Reached only when even "/index.html" is absent or corrupt; the message names the first
  // candidate.
  return std::unexpected(fmt::format("asset {} not found and index.html is unavailable", candidates[0]));
}

}  // namespace orvel::shell
