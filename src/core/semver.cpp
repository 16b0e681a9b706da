/*
 * Parses and orders semantic versions. A Parser walks the text once with a single cursor: three
 * dot-separated numbers, then optional '-' and '+' identifier lists. It fails with a message at
 * the first byte it cannot accept. Ordering compares the numbers, puts a release above its
 * pre-releases, then compares pre-release and finally build lists with one per-identifier rule.
 */
#include "core/semver.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace orvel::core {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<SemVer, std::string> run() {
    // Checked first so empty input gets its own message rather than the end-of-input error for the
    // major number.
    if (text_.empty()) return std::unexpected("empty string, expected a semver version");
    SemVer version;
    auto major = number("major");
    if (!major) return std::unexpected(major.error());
    if (auto dot = expect_dot("major"); !dot) return std::unexpected(dot.error());
    auto minor = number("minor");
    if (!minor) return std::unexpected(minor.error());
    if (auto dot = expect_dot("minor"); !dot) return std::unexpected(dot.error());
    auto patch = number("patch");
    if (!patch) return std::unexpected(patch.error());
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    // peek() yields '\0' at the end, which matches neither marker, so "1.2.3" ends with both lists
    // empty.
    if (peek() == '-') {
      ++pos_;
      auto pre = identifiers("pre-release identifier", true);
      if (!pre) return std::unexpected(pre.error());
      version.pre_release = std::move(*pre);
    }
    if (peek() == '+') {
      ++pos_;
      auto build = identifiers("build metadata", false);
      if (!build) return std::unexpected(build.error());
      version.build = std::move(*build);
    }
    // Anything left ends the parse, such as the space in "1.2.3 " or the second '+' in
    // "1.2.3+a+b", where the build list stops at the '+'.
    if (pos_ < text_.size())
      return std::unexpected(fmt::format("unexpected character {:?} after the version", text_[pos_]));
    return version;
  }

 private:
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  // For "v1.2.3" the major number reads no digits at position 0, giving "unexpected character 'v'
  // while parsing major version number"; for "1.2" the missing dot after minor gives "unexpected
  // end of input while parsing minor version number".
  std::string unexpected_here(std::string_view what) const {
    if (pos_ >= text_.size()) return fmt::format("unexpected end of input while parsing {}", what);
    return fmt::format("unexpected character {:?} while parsing {}", text_[pos_], what);
  }

  std::expected<std::uint64_t, std::string> number(std::string_view part) {
    const std::string what = fmt::format("{} version number", part);
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    if (pos_ == start) return std::unexpected(unexpected_here(what));
    const std::string_view digits = text_.substr(start, pos_ - start);
    // A lone "0" is allowed; "01" is rejected before its value is computed.
    if (digits.size() > 1 && digits[0] == '0') return std::unexpected(fmt::format("invalid leading zero in {}", what));
    std::uint64_t value = 0;
    for (char c : digits) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Checked before multiplying: value * 10 + digit fits in 64 bits exactly when value <=
      // (UINT64_MAX - digit) / 10, so 18446744073709551615 parses and 18446744073709551616 fails
      // on its last digit.
      if (value > (UINT64_MAX - digit) / 10) return std::unexpected(fmt::format("value out of range for {}", what));
      value = value * 10 + digit;
    }
    return value;
  }

  std::expected<void, std::string> expect_dot(std::string_view part) {
    if (peek() != '.') return std::unexpected(unexpected_here(fmt::format("{} version number", part)));
    ++pos_;
    return {};
  }

  // A '.' not followed by at least one letter, digit or '-' leaves an empty segment, so "1.2.3-"
  // and "1.2.3-a..b" fail. Only pre-release lists (numeric_rules) reject leading zeros; build
  // metadata keeps "+001".
  std::expected<std::vector<std::string>, std::string> identifiers(std::string_view what, bool numeric_rules) {
    std::vector<std::string> out;
    while (true) {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && is_identifier_char(text_[pos_])) ++pos_;
      if (pos_ == start) return std::unexpected(fmt::format("empty identifier segment in {}", what));
      std::string_view id = text_.substr(start, pos_ - start);
      if (numeric_rules && is_digits(id) && id.size() > 1 && id[0] == '0')
        return std::unexpected(fmt::format("invalid leading zero in {}", what));
      out.emplace_back(id);
      if (peek() != '.') break;
      ++pos_;
    }
    return out;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Numeric identifiers by value and below alphanumeric ones; alphanumeric ones by ASCII.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  // "10" against "9" is greater by length; "007" against "7" strips to equal digits, and the text
  // comparison then puts "007" first because '0' sorts before '7'.
  const bool na = is_digits(a), nb = is_digits(b);
  if (na && nb) {
    // Without leading zeros, a longer number is a larger one; build metadata may carry
    // leading zeros, so strip them first and let the text break a tie.
    std::string_view ta = a, tb = b;
    while (ta.size() > 1 && ta[0] == '0') ta.remove_prefix(1);
    while (tb.size() > 1 && tb[0] == '0') tb.remove_prefix(1);
    if (ta.size() != tb.size()) return ta.size() <=> tb.size();
    if (auto c = ta.compare(tb) <=> 0; c != 0) return c;
    return a.compare(b) <=> 0;
  }
  // A numeric identifier sorts below any alphanumeric one, so "1" is below "alpha".
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  // When all shared positions are equal, the shorter list is lower, so rc is below rc.1 and an
  // empty build list is below any non-empty one.
  return a.size() <=> b.size();
}

}  // namespace

std::string SemVer::to_string() const {
  std::string text = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) text += "-" + fmt::format("{}", fmt::join(pre_release, "."));
  if (!build.empty()) text += "+" + fmt::format("{}", fmt::join(build, "."));
  return text;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release is above its pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Reached with both pre-release lists empty or both non-empty; two empty lists compare equal and
  // fall through to build metadata.
  if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  return compare_identifiers(a.build, b.build);
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) { return Parser(text).run(); }

}  // namespace orvel::core
