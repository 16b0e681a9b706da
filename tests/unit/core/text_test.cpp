/*
 * Checks the UTF-8 helpers against a table of byte strings, where each case gives whether the
 * bytes are valid UTF-8 and what lossy conversion yields, and checks that trimming removes ASCII
 * whitespace only.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace orvel::core {
namespace {

TEST(Text, utf8_check_and_lossy_conversion) {
  struct Case {
    std::string_view text;
    bool valid;
    std::string_view lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xe2\x80\x94", true, "\xe2\x80\x94"},
      {"a\xff" "b", false, "a\xef\xbf\xbd" "b"},
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},           // overlong
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xe2\x80", false, "\xef\xbf\xbd\xef\xbf\xbd"},           // cut short
      {std::string_view("a\0b", 3), true, std::string_view("a\0b", 3)},  // NUL is a character
  };
  // Each bad sequence becomes one or more replacement sequences: the overlong case gives two, the
  // surrogate case three and the cut-short case two.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(lossy_utf8(c.text), c.lossy) << c.text;
  }
}

TEST(Text, trims_ascii_space_only) {
  EXPECT_EQ(trim_ascii_space(" \t\r\n\f\v0.5.4\n "), "0.5.4");
  // A multi-byte sequence is not ASCII whitespace, so nothing is trimmed here.
  EXPECT_EQ(trim_ascii_space("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
  EXPECT_EQ(trim_ascii_space("   "), "");
}

}  // namespace
}  // namespace orvel::core
