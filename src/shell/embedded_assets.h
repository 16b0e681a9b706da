// The interface's files compiled into the program: each a Brotli stream under its URL path,
// found through a perfect-hash slot table computed at build time (tools/embed_assets.cpp), and
// the script hashes that complete the content-security policy. Static data only: nothing is
// built at start-up.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orvel::shell {

// The slot of a path: FNV-1a over the path, seeded with the table's key, then mixed.
constexpr std::uint64_t asset_path_hash(std::uint64_t key, std::string_view path) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ key;
  for (char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

struct EmbeddedFile {
  std::string_view path;  // "" marks an empty slot
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;  // uncompressed
};

// The hashes ("'sha256-…'") of one page's inline scripts.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct EmbeddedAssets {
  std::span<const EmbeddedFile> slots;  // a power of two in size
  std::uint64_t key = 0;
  std::span<const std::string_view> script_hashes;  // one per script file
  std::span<const PageHashes> page_hashes;

  // One hash and one comparison.
  constexpr const EmbeddedFile* find(std::string_view path) const {
    if (slots.empty()) return nullptr;
    const EmbeddedFile& slot = slots[asset_path_hash(key, path) & (slots.size() - 1)];
    return !slot.path.empty() && slot.path == path ? &slot : nullptr;
  }
  std::span<const std::string_view> inline_hashes(std::string_view page) const {
    for (const auto& entry : page_hashes)
      if (entry.page == page) return entry.hashes;
    return {};
  }
};

// The table compiled from the interface's build output.
const EmbeddedAssets& embedded_assets();

}  // namespace orvel::shell
