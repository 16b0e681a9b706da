#include "core/debug_text.h"

#include <gtest/gtest.h>

namespace orvel::core {
namespace {

TEST(DebugText, escapes_like_a_debug_print_of_a_string) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"quote \" and backslash \\", R"("quote \" and backslash \\")"},
      {"line\nreturn\rtab\t", R"("line\nreturn\rtab\t")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"esc\x1b[0m bell\x07 del\x7f", R"("esc\u{1b}[0m bell\u{7} del\u{7f}")"},
      {"single ' stays", R"("single ' stays")"},
      {"Ærø café 日本", R"("Ærø café 日本")"},
      {"zero\u200bwidth", R"("zero\u{200b}width")"},
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& [text, debug] : cases) EXPECT_EQ(debug_text(text), debug) << text;
}

}  // namespace
}  // namespace orvel::core
