/*
 * Tests the strict semantic-version parser. Accepted inputs must print back unchanged, and
 * rejected ones must give the exact error naming the part that failed. Parsed versions must order
 * by precedence and then by build metadata.
 */
#include <gtest/gtest.h>

#include "core/semver.h"

namespace orvel::core {
namespace {

TEST(SemVer, parses_and_prints_the_canonical_form) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // Build metadata may have leading zeros, but numeric pre-release identifiers may not. "0A" and
  // "-x" are alphanumeric, so their zero and hyphen are allowed. The largest major number is the
  // largest 64-bit unsigned value.
  for (const Case& c : {Case{"0.5.3", "0.5.3"}, Case{"0.6.0-beta.1", "0.6.0-beta.1"},
                        Case{"1.2.3+build.7", "1.2.3+build.7"}, Case{"1.0.0-rc.1+exp.sha.5114f85", "1.0.0-rc.1+exp.sha.5114f85"},
                        Case{"1.2.3+001", "1.2.3+001"}, Case{"1.0.0-0A.-x", "1.0.0-0A.-x"},
                        Case{"18446744073709551615.0.0", "18446744073709551615.0.0"}}) {
    SCOPED_TRACE(c.text);
    auto version = parse_semver(c.text);
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(version->to_string(), c.canonical);
  }
}

TEST(SemVer, refuses_what_is_not_strict_semver) {
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {
           // One past the 64-bit maximum is out of range, and a trailing space is an error rather
           // than being ignored.
           Case{"v0.6.0", "unexpected character 'v' while parsing major version number"},
           Case{"0.6", "unexpected end of input while parsing minor version number"},
           Case{"01.2.3", "invalid leading zero in major version number"},
           Case{"1.02.3", "invalid leading zero in minor version number"},
           Case{"1.2.3-01", "invalid leading zero in pre-release identifier"},
           Case{"1.2.3-", "empty identifier segment in pre-release identifier"},
           Case{"1.2.3+a..b", "empty identifier segment in build metadata"},
           Case{"1.2.3 ", "unexpected character ' ' after the version"},
           Case{"", "empty string, expected a semver version"},
           Case{"18446744073709551616.0.0", "value out of range for major version number"},
       }) {
    SCOPED_TRACE(c.text);
    auto version = parse_semver(c.text);
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error(), c.error);
  }
}

// Each version is strictly lower than the next. Build metadata is ordered after precedence
// (none first, identifiers compared like pre-release ones), so versions that differ only in
// build metadata are not equal.
TEST(SemVer, orders_by_precedence_then_build_metadata) {
  // Numeric identifiers compare as numbers (2 < 11), and numeric ones sort before alphanumeric
  // ones (10 < a). With the rest equal, fewer identifiers come first, and a pre-release sorts
  // below its release.
  const char* ascending[] = {
      "0.5.2",        "0.5.3-alpha",      "0.5.3-alpha.1", "0.5.3-alpha.beta", "0.5.3-beta",
      "0.5.3-beta.2", "0.5.3-beta.11",    "0.5.3-rc.1",    "0.5.3",            "0.5.3+1",
      "0.5.3+2",      "0.5.3+10",         "0.5.3+a",       "0.5.3+build.7",    "0.5.3+build.7.1",
      "0.5.4",        "0.6.0-beta.1",     "0.6.0",         "1.0.0",
  };
  // Both directions are checked so that < and > agree for each neighbouring pair.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    auto low = parse_semver(ascending[i]);
    auto high = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(low && high);
    EXPECT_LT(*low, *high);
    EXPECT_GT(*high, *low);
  }
  // Identical text, build metadata included, compares equal.
  EXPECT_EQ(*parse_semver("1.2.3+build.7"), *parse_semver("1.2.3+build.7"));
}

}  // namespace
}  // namespace orvel::core
