/*
 * Parses comma-separated filter directives into a fallback level and per-target levels, then
 * answers whether a level and target pass. The targets are sorted longest first, so enabled takes
 * the most specific prefix. max_level_ holds the loosest level any directive allows.
 */
#include "logs/filter.h"

#include "core/text.h"

#include <algorithm>
#include <cctype>

namespace orvel::logs {
namespace {

bool is_target(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// A bare level sets the fallback and a bare target enables everything for it. So "info" sets the
// fallback, and a target named "info" or "3" needs "=level".
std::optional<Directive> parse_directive(std::string_view text) {
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) {
    if (auto level = parse_level_filter(text)) return Directive{std::nullopt, *level};
    if (is_target(text)) return Directive{std::string(text), LevelFilter::Trace};
    return std::nullopt;
  }
  const auto target = core::trim_ascii_space(text.substr(0, equals));
  const auto level = parse_level_filter(core::trim_ascii_space(text.substr(equals + 1)));
  if (!is_target(target) || !level) return std::nullopt;
  return Directive{std::string(target), *level};
}

}  // namespace

// Case-insensitive, by name or by the digits 0 to 5: "WARN" gives Warn, "6" gives nothing.
std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, LevelFilter> kNames[] = {
      {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
      {"0", LevelFilter::Off},     {"1", LevelFilter::Error},     {"2", LevelFilter::Warn},
      {"3", LevelFilter::Info},    {"4", LevelFilter::Debug},     {"5", LevelFilter::Trace}};
  for (const auto& [name, level] : kNames) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

Filter Filter::parse(std::string_view text, std::vector<std::string>* rejected) {
  Filter filter;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto piece = core::trim_ascii_space(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty pieces, as in "a,,b" or a trailing comma, are skipped and not reported as rejected.
    if (piece.empty()) continue;
    auto directive = parse_directive(piece);
    if (!directive) {
      if (rejected) rejected->emplace_back(piece);
      continue;
    }
    // A later directive for the same target replaces the earlier one.
    if (!directive->target) {
      filter.fallback_ = directive->level;
      continue;
    }
    std::erase_if(filter.targets_, [&](const TargetLevel& t) { return t.target == *directive->target; });
    filter.targets_.push_back(TargetLevel{std::move(*directive->target), directive->level});
  }
  // The sort is stable, so targets of equal length keep their order. With "orvel" and
  // "orvel::net", the target "orvel::net::tls" meets "orvel::net" first.
  std::ranges::stable_sort(filter.targets_, std::greater<>{}, [](const TargetLevel& t) { return t.target.size(); });
  // Off when there are no directives.
  filter.max_level_ = filter.fallback_.value_or(LevelFilter::Off);
  for (const auto& t : filter.targets_) filter.max_level_ = std::max(filter.max_level_, t.level);
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const auto passes = [level](LevelFilter filter) {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
  };
  for (const auto& t : targets_) {
    // The first prefix match decides, even when it refuses, and the fallback is not consulted. The
    // prefix is plain text, so "orvel::net" also covers "orvel::network".
    if (target.starts_with(t.target)) return passes(t.level);
  }
  // With no matching target and no fallback, nothing passes.
  return fallback_ && passes(*fallback_);
}

}  // namespace orvel::logs
