// Which events pass: directives from a comma-separated text. A directive is a bare level, a
// target (every level), or target=level; a target applies to every target that begins with it and
// the longest matching target wins. Without any match an event is off.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logs/log.h"

namespace orvel::logs {

// Enabled events: lower numbers are more severe; Off enables nothing.
enum class LevelFilter : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

struct Directive {
  std::optional<std::string> target;  // none: the default for every target
  LevelFilter level;
};

class Filter {
 public:
  // Directives that do not parse are skipped; their texts are in `rejected`.
  static Filter parse(std::string_view text, std::vector<std::string>* rejected = nullptr);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive enables.
  LevelFilter max_level() const { return max_level_; }

 private:
  struct TargetLevel {
    std::string target;
    LevelFilter level;
  };
  std::vector<TargetLevel> targets_;  // by descending target length
  std::optional<LevelFilter> fallback_;
  LevelFilter max_level_ = LevelFilter::Off;
};

// debug and above, info and above for the GLib/GIO/WebKit domains the bridge brings in.
inline constexpr std::string_view kDefaultFilter = "debug,glib=info";

std::optional<LevelFilter> parse_level_filter(std::string_view text);

}  // namespace orvel::logs
