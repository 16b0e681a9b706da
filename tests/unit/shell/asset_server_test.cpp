// The asset lookup against the table compiled from the interface folder, and the pieces it uses.
#include "shell/asset_server.h"
#include "shell/content_security_policy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <vector>

namespace orvel::shell {
namespace {

// Policy handed to serve_asset. Its script-src is what the completion extends with the table's
// hashes.
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; frame-src 'none'";

// Copies the bytes unchanged into a string, so a body can be hashed and searched as text.
std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Builds a script-src hash source: the SHA-256 digest of the text, base64-encoded, then wrapped as
// 'sha256-…' in single quotes.
std::string sha256_source(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // A 32-byte digest encodes to 44 base64 characters plus the terminating NUL that EVP_EncodeBlock
  // writes, so 64 bytes are enough and the buffer can be read as a C string.
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return fmt::format("'sha256-{}'", reinterpret_cast<const char*>(encoded));
}

bool contains(std::span<const std::string_view> list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

// Every request here must resolve. The root, the empty path, paths that name no file, directory
// paths and undecodable escapes all fall back to the index page. Percent escapes are decoded with
// either case of hex digits.
TEST(AssetLookupTest, paths_resolve_with_fallbacks_types_and_policy) {
  struct Case {
    std::string_view request;
    std::string_view served;
    std::string_view type;
    bool policy;
  } cases[] = {
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/index.html", "/index.html", "text/html", true},
      {"/settings", "/index.html", "text/html", true},
      {"/recordings/", "/index.html", "text/html", true},
      {"/images/", "/index.html", "text/html", true},
      {"/%FF%FE", "/index.html", "text/html", true},
      {"/_app/start.js", "/_app/start.js", "text/javascript", false},
      {"/_app/app.css", "/_app/app.css", "text/css", false},
      {"/fonts/OpenSans-Regular.woff2", "/fonts/OpenSans-Regular.woff2", "application/font-woff", false},
      {"/images/orvel-icon.svg", "/images/orvel-icon.svg", "image/svg+xml", false},
      {"/images/orvel%2Dicon.svg", "/images/orvel-icon.svg", "image/svg+xml", false},
      {"/images/orvel%2dicon.svg", "/images/orvel-icon.svg", "image/svg+xml", false},
  };
  for (const auto& c : cases) {
    auto response = serve_asset(embedded_assets(), c.request, kPolicy);
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response->path, c.served) << c.request;
    EXPECT_EQ(response->content_type, c.type) << c.request;
    // Only the HTML page carries a policy.
    EXPECT_EQ(response->content_security_policy.has_value(), c.policy) << c.request;
    EXPECT_FALSE(response->body.empty()) << c.request;
  }
}

// Swaps the script's compressed stream for a broken one in a copy of the table. The request must
// then fall back to the index page, as if the file were not there. Two streams are tried: a fixed
// byte list and the first half of the real stream.
TEST(AssetLookupTest, a_corrupt_stream_counts_as_absent) {
  const EmbeddedAssets& compiled = embedded_assets();
  // Edits go to a copy, so the compiled table shared by the other tests stays intact.
  std::vector<EmbeddedFile> slots(compiled.slots.begin(), compiled.slots.end());
  const auto script = std::ranges::find(slots, "/_app/start.js", &EmbeddedFile::path);
  ASSERT_NE(script, slots.end());
  const std::vector<std::uint8_t> garbage = {0x1b, 0xff, 0xff, 0xff, 0x00, 0x12};
  // A prefix view of the real stream; a 1000-byte stream would give its first 500 bytes.
  const auto truncated = script->brotli.first(script->brotli.size() / 2);

  for (std::span<const std::uint8_t> broken : {std::span<const std::uint8_t>(garbage), truncated}) {
    script->brotli = broken;
    // Copies the whole table, so the hashes are unchanged, then points its slots at the edited
    // copy.
    EmbeddedAssets assets = compiled;
    assets.slots = slots;
    auto response = serve_asset(assets, "/_app/start.js", kPolicy);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->path, "/index.html");
    EXPECT_EQ(response->content_type, "text/html");
  }
}

// With no index page to fall back to, a path that names no file gets no response at all.
TEST(AssetLookupTest, without_the_index_page_an_unknown_path_fails) {
  EmbeddedAssets empty{};
  EXPECT_FALSE(serve_asset(empty, "/settings", kPolicy));
}

// Each file must be found under its own path as that very slot and must decompress. The hash of
// each .js or .mjs body must appear in script_hashes. Equal counts then mean the list holds one
// entry per script.
TEST(AssetTableTest, every_script_has_its_hash_and_the_page_its_inline_hash) {
  const EmbeddedAssets& assets = embedded_assets();
  std::size_t scripts = 0;
  for (const auto& file : assets.slots) {
    // Slots with an empty path are skipped; find never returns such a slot.
    if (file.path.empty()) continue;
    EXPECT_EQ(assets.find(file.path), &file);
    auto body = decompress_asset(file);
    ASSERT_TRUE(body) << file.path;
    if (!file.path.ends_with(".js") && !file.path.ends_with(".mjs")) continue;
    ++scripts;
    EXPECT_TRUE(contains(assets.script_hashes, sha256_source(text(*body)))) << file.path;
  }
  EXPECT_GT(scripts, 0u);
  EXPECT_EQ(assets.script_hashes.size(), scripts);

  // The inline boot script's hash is over the exact text between its tags.
  const std::string index = text(*decompress_asset(*assets.find("/index.html")));
  // Finds the '>' that closes the first opening script tag; the boot text runs from there to the
  // first "</script>". For "<script>abc</script>", open is 7 and close is 11, so substr(8, 3)
  // gives "abc".
  const auto open = index.find('>', index.find("<script"));
  const auto close = index.find("</script>");
  const std::string boot = index.substr(open + 1, close - open - 1);
  const auto inline_hashes = assets.inline_hashes("/index.html");
  ASSERT_EQ(inline_hashes.size(), 1u);
  EXPECT_EQ(inline_hashes[0], sha256_source(boot));

  // The policy served for "/" must contain the inline hash and every script hash.
  auto response = serve_asset(assets, "/", kPolicy);
  ASSERT_TRUE(response);
  EXPECT_NE(response->content_security_policy->find(inline_hashes[0]), std::string::npos);
  for (auto hash : assets.script_hashes)
    EXPECT_NE(response->content_security_policy->find(hash), std::string::npos);
}

// find matches table keys exactly, with no case folding, no leading-slash variants and no trailing
// slash. Mapping "" and "/" to the index page is left to asset_key.
TEST(AssetTableTest, lookups_miss_paths_that_are_not_in_the_table) {
  const EmbeddedAssets& assets = embedded_assets();
  for (std::string_view path : {"", "/", "index.html", "/INDEX.HTML", "/index.htm", "/_app/start.js/"})
    EXPECT_EQ(assets.find(path), nullptr) << path;
}

// One leading and one trailing slash are removed, and an empty or bare "/" path becomes
// index.html, while "//" strips to "". Complete escapes are decoded, but short or non-hex escapes
// stay literal. Each byte that is not valid UTF-8 becomes one copy of the same three-byte
// sequence, so a two-byte escape yields two copies and a three-byte escape yields three.
TEST(AssetKeyTest, trailing_slash_percent_decoding_and_invalid_utf8) {
  struct Case {
    std::string_view url_path;
    std::string_view key;
  } cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"/a/b/", "a/b"},
      {"//", ""},
      {"/a%20b", "a b"},
      {"/a%2", "a%2"},
      {"/a%zz", "a%zz"},
      {"/%E2%82%AC", "\xE2\x82\xAC"},
      {"/%FF", "\xEF\xBF\xBD"},
      {"/%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_key(c.url_path), c.key) << c.url_path;
}

// A recognised body signature decides the type before the extension does. A .txt body starting
// with spaces and a doctype is HTML, "wOFF" in a .js file is a font, and a PNG signature beats
// .bin. Extensions match case-insensitively. An unknown extension gives text/html, and no
// extension gives octet-stream, even when a directory name holds a dot. A .svg file whose body
// starts with <html> is still image/svg+xml.
TEST(ContentTypeTest, signature_first_then_extension) {
  struct Case {
    std::string_view path;
    std::string_view body;
    std::string_view type;
  } cases[] = {
      {"/a.css", "body{}", "text/css"},
      {"/a.less", "x", "text/css"},
      {"/a.csv", "1,2", "text/csv"},
      {"/a.ico", "x", "image/vnd.microsoft.icon"},
      {"/a.mjs", "export{}", "text/javascript"},
      {"/a.json", "{}", "application/json"},
      {"/a.jsonld", "{}", "application/ld+json"},
      {"/a.mp4", "x", "video/mp4"},
      {"/a.bin", "x", "application/octet-stream"},
      {"/a.rtf", "x", "application/rtf"},
      {"/a.txt", "hello", "text/plain"},
      {"/a.weird", "x", "text/html"},
      {"/noextension", "x", "application/octet-stream"},
      {"/dir.d/noextension", "x", "application/octet-stream"},
      {"/a.txt", "  <!DOCTYPE html><html>", "text/html"},
      {"/a.js", "wOFF....", "application/font-woff"},
      {"/a.woff2", "wOF2....", "application/font-woff"},
      {"/a.bin", "\x89PNG\r\n\x1A\n....", "image/png"},
      {"/a.svg", "<html>", "image/svg+xml"},
      {"/a.JS", "x", "text/javascript"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> body(c.body.begin(), c.body.end());
    EXPECT_EQ(asset_content_type(c.path, body), c.type) << c.path << " " << c.body;
  }
}

TEST(PolicyTest, configured_policy_and_its_completion) {
  // The domain goes into connect-src only, as https and wss wildcard subdomains.
  const std::string policy = content_security_policy("example.io");
  EXPECT_EQ(policy,
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: https:; font-src 'self' data:; media-src 'self' blob:; "
            "connect-src 'self' ipc: http://localhost:* ws://localhost:* https://*.example.io wss://*.example.io; "
            "frame-src 'none'; object-src 'none'; base-uri 'self'");
  // parse_policy splits the string into its ten directives.
  EXPECT_EQ(parse_policy(policy).size(), 10u);

  const std::string_view scripts[] = {"'sha256-a'", "'sha256-b'"};
  const std::string_view page[] = {"'sha256-p'"};
  // Script hashes are appended first, then page hashes, at the end of script-src.
  const std::string completed = complete_policy(policy, scripts, page);
  EXPECT_NE(completed.find("script-src 'self' 'wasm-unsafe-eval' 'sha256-a' 'sha256-b' 'sha256-p'; style-src"),
            std::string::npos);
  // With no hashes, the policy comes back unchanged.
  EXPECT_EQ(complete_policy(policy, {}, {}), policy);
  // 'self' is put in front when script-src lacks it.
  EXPECT_EQ(complete_policy("script-src 'wasm-unsafe-eval'", {}, page), "script-src 'self' 'wasm-unsafe-eval' 'sha256-p'");
  // Without a script-src, a new one built from 'self' and the hashes is appended after the
  // existing directives.
  EXPECT_EQ(complete_policy("default-src 'self'", {}, page), "default-src 'self'; script-src 'self' 'sha256-p'");
}

}  // namespace
}  // namespace orvel::shell
