// Semantic versions (Semantic Versioning 2.0.0), parsed strictly: MAJOR.MINOR.PATCH, optional
// "-" pre-release and "+" build metadata, no leading "v", no leading zeros, nothing around it.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::core {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // Canonical text: 1.2.3, 1.2.3-rc.1, 1.2.3+build.7, 1.2.3-rc.1+build.7.
  std::string to_string() const;

  // Precedence as Semantic Versioning prescribes; when that is equal, build metadata decides:
  // none before any, then identifier by identifier (numeric ones by value and before
  // alphanumeric ones, alphanumeric ones by ASCII), a shorter list before a longer one it begins.
  // So versions that differ only in build metadata are never equal.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// The parser's error text on failure, e.g. "unexpected character 'v' while parsing major version number".
std::expected<SemVer, std::string> parse_semver(std::string_view text);

}  // namespace orvel::core
