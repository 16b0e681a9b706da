// Build step: turns the interface's build output folder into the static asset table.
//
//   embed_assets <interface build folder> <output .cpp>
//
// Every file is stored as a Brotli stream under its URL path ("/" + its path in the folder).
// Every script file (.js, .mjs) gets a "'sha256-…'" hash, and every HTML page a list of the
// hashes of its inline scripts, computed over the exact text between the tags.
#include "shell/embedded_assets.h"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using orvel::shell::asset_path_hash;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string brotli(const std::string& data) {
  // The smallest window that holds the file keeps the decoder's buffer, allocated afresh on
  // every request, no larger than the file.
  int window = BROTLI_MIN_WINDOW_BITS;
  while (window < BROTLI_MAX_WINDOW_BITS && (std::size_t{1} << window) - 16 < data.size()) ++window;
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, window, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string csp_hash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string encoded(4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, SHA256_DIGEST_LENGTH);
  encoded.resize(static_cast<std::size_t>(n));
  return "'sha256-" + encoded + "'";
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text of every <script> element without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  const std::string folded = lower(html);
  std::vector<std::string> scripts;
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    const std::size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    const std::size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    const std::string tag = folded.substr(at, tag_end - at);
    const bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                         tag.find("\nsrc=") != std::string::npos;
    if (!has_src) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return scripts;
}

struct Asset {
  std::string path;
  std::string compressed;
  std::size_t size;
};

std::uint64_t find_key(const std::vector<Asset>& assets, std::size_t slots) {
  for (std::uint64_t key = 1;; ++key) {
    std::set<std::uint64_t> used;
    bool clash = false;
    for (const auto& a : assets)
      if (!used.insert(asset_path_hash(key, a.path) & (slots - 1)).second) {
        clash = true;
        break;
      }
    if (!clash) return key;
  }
}

std::string string_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    if (i % 32 == 31) out << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 3) {
    std::cerr << "usage: embed_assets <interface build folder> <output.cpp>\n";
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());

  std::vector<Asset> assets;
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  for (const auto& file : files) {
    const std::string path = "/" + fs::relative(file, root).generic_string();
    const std::string data = read_file(file);
    const std::string ext = lower(file.extension().string());
    if (ext == ".js" || ext == ".mjs") script_hashes.push_back(csp_hash(data));
    if (ext == ".html")
      for (const auto& script : inline_scripts(data)) page_hashes[path].push_back(csp_hash(script));
    assets.push_back({path, brotli(data), data.size()});
  }

  std::size_t slots = 8;
  while (slots < 4 * assets.size()) slots *= 2;
  const std::uint64_t key = find_key(assets, slots);

  std::ostringstream out;
  out << "// Generated by tools/embed_assets.cpp from " << root.generic_string() << "; do not edit.\n"
      << "#include \"shell/embedded_assets.h\"\n\nnamespace orvel::shell {\nnamespace {\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "// " << assets[i].path << "\nconstexpr std::uint8_t kFile" << i << "[] = {\n";
    write_bytes(out, assets[i].compressed);
    out << "};\n";
  }
  std::vector<std::string> slot_text(slots, "{}");
  for (std::size_t i = 0; i < assets.size(); ++i)
    slot_text[asset_path_hash(key, assets[i].path) & (slots - 1)] =
        "{" + string_literal(assets[i].path) + ", kFile" + std::to_string(i) + ", " + std::to_string(assets[i].size) + "}";
  out << "\nconstexpr EmbeddedFile kSlots[] = {\n";
  for (const auto& s : slot_text) out << "    " << s << ",\n";
  out << "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& h : script_hashes) out << "    " << string_literal(h) << ",\n";
  out << "    \"\"};  // the last entry only keeps the array from being empty\n";
  std::size_t page = 0;
  for (const auto& [path, hashes] : page_hashes) {
    out << "constexpr std::string_view kPage" << page++ << "[] = {";
    for (const auto& h : hashes) out << string_literal(h) << ", ";
    out << "};\n";
  }
  out << "constexpr PageHashes kPages[] = {\n";
  page = 0;
  for (const auto& [path, hashes] : page_hashes) out << "    {" << string_literal(path) << ", kPage" << page++ << "},\n";
  out << "    {}};\n\nconstexpr EmbeddedAssets kAssets{kSlots, " << key << "ULL,\n"
      << "    std::span(kScriptHashes, " << script_hashes.size() << "), std::span(kPages, " << page_hashes.size()
      << ")};\n\n}  // namespace\n\nconst EmbeddedAssets& embedded_assets() { return kAssets; }\n\n"
      << "}  // namespace orvel::shell\n";

  // Rewritten only when it changes, so an unchanged interface rebuilds nothing.
  const fs::path output = argv[2];
  const std::string text = out.str();
  if (!fs::exists(output) || read_file(output) != text) {
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) throw std::runtime_error("cannot write " + output.string());
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << "embed_assets: " << e.what() << '\n';
  return 1;
}
