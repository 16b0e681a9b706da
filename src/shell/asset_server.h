// Answers the web view's requests for the embedded assets: the path's lookup with its fallbacks
// to the index page, the content type, and the policy header for HTML.
#pragma once

#include "shell/embedded_assets.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::shell {

struct AssetResponse {
  std::string path;  // the file that answered, e.g. "/index.html"
  std::vector<std::uint8_t> body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML only
};

// `url_path` is the request URL's path as it stands (percent-encoded). `policy` is the configured
// policy that HTML answers complete with the hashes. Fails only when not even "index.html" can
// be produced.
std::expected<AssetResponse, std::string> serve_asset(const EmbeddedAssets& assets, std::string_view url_path,
                                                      std::string_view policy);

// The decompressed bytes of one file, or none when its stream is corrupt.
std::optional<std::vector<std::uint8_t>> decompress_asset(const EmbeddedFile& file);

// "/a%2Db/" → "a-b" read as UTF-8 with invalid sequences replaced; "" → "index.html".
std::string asset_key(std::string_view url_path);

// The content type by signature, else by extension ("image/svg+xml" for .svg always).
std::string asset_content_type(std::string_view path, std::span<const std::uint8_t> body);

}  // namespace orvel::shell
