/*
 * Checks the HTTP text helpers: status lines built from a code and its reason phrase, body
 * excerpts cut at a byte limit, UTF-16LE conversion, charset-aware body decoding, and form and
 * percent encoding of request bodies. The encoding is also checked under a Latin-1 locale that the
 * test builds for itself.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdlib>

#include "platform/http_client.h"
#include "platform/http_status.h"
#include "platform/text_encoding.h"
#include "support/command_output.h"
#include "support/temp_home.h"

namespace orvel::platform {
namespace {

TEST(HttpStatus, text_is_code_and_standard_reason_phrase) {
  struct Case {
    long code;
    const char* text;
  };
  // Codes with no registered phrase, including in-range ones such as 299 and 306, get "<unknown
  // status code>".
  for (const Case& c : {Case{404, "404 Not Found"}, Case{500, "500 Internal Server Error"}, Case{200, "200 OK"},
                        Case{204, "204 No Content"}, Case{418, "418 I'm a teapot"}, Case{511, "511 Network Authentication Required"},
                        Case{100, "100 Continue"}, Case{299, "299 <unknown status code>"}, Case{599, "599 <unknown status code>"},
                        Case{306, "306 <unknown status code>"}}) {
    EXPECT_EQ(status_text(c.code), c.text);
  }
}

TEST(BodyExcerpt, a_long_body_is_cut_at_a_character_boundary) {
  // The limit is in bytes. With 3, the two-byte character at bytes 2 and 3 would be split, so the
  // cut falls before it and an ellipsis is added. With 4 the character fits whole, and a body
  // within the limit gets no ellipsis.
  EXPECT_EQ(body_excerpt("short", 5), "short");
  EXPECT_EQ(body_excerpt("ab\xC3\xA9z", 3), "ab\u2026");  // never half of the two-byte character
  EXPECT_EQ(body_excerpt("ab\xC3\xA9z", 4), "ab\xC3\xA9\u2026");
}

// Multi-byte text must survive the round trip. Byte strings of odd length or holding an unpaired
// surrogate decode to nullopt.
TEST(TextEncoding, utf16le_round_trip_and_refusals) {
  const std::string text = "token \xC3\xA9\xF0\x9F\x8E\x99";
  EXPECT_EQ(utf16le_to_utf8(utf8_to_utf16le(text)), text);
  EXPECT_EQ(utf16le_to_utf8(std::string("a\0b", 3)), std::nullopt);          // odd length
  EXPECT_EQ(utf16le_to_utf8(std::string("\x00\xD8", 2)), std::nullopt);      // lone high surrogate
  EXPECT_EQ(utf16le_to_utf8(std::string("\x00\xDC" "a\0", 4)), std::nullopt);  // lone low surrogate
}

// Latin-1 bytes are converted to UTF-8 when the charset names Latin-1, quoted or not. With no
// charset the body is read as UTF-8 and an invalid byte is replaced, and an empty content type
// passes text through.
TEST(HttpText, body_is_decoded_by_the_declared_charset) {
  EXPECT_EQ(decode_text("caf\xE9", "text/plain; charset=ISO-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(decode_text("caf\xE9", "text/plain; charset=\"latin1\""), "caf\xC3\xA9");
  EXPECT_EQ(decode_text("caf\xC3\xA9", "text/plain; charset=utf-8"), "caf\xC3\xA9");
  EXPECT_EQ(decode_text("caf\xE9", "text/plain"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(decode_text("0.5.4\n", ""), "0.5.4\n");
}

TEST(HttpRequest, form_body_escapes_every_reserved_byte) {
  const auto request = HttpRequest::post_form("https://h/t", {{"grant_type", "refresh_token"}, {"x y", "a&b=c/+\xC3\xA9"}});
  // The space becomes "+", and "&", "=", "/", "+" and each byte of the multi-byte character are
  // escaped in uppercase hex, while "_" is left as it is.
  EXPECT_EQ(request.body, "grant_type=refresh_token&x+y=a%26b%3Dc%2F%2B%C3%A9");
  EXPECT_EQ(request.headers.at(0).value, "application/x-www-form-urlencoded");
}

// GTK sets the locale from the environment, and in a single-byte locale std::isalnum counts a
// byte such as 0xE9 ("é" in Latin-1) as a letter.
TEST(HttpRequest, escaping_counts_only_ascii_letters_and_digits_whatever_the_locale) {
  // localedef builds the Latin-1 locale in a temporary directory, and LOCPATH points setlocale at
  // it, so no installed locale is needed.
  const auto locales = test::make_temp_dir("locales");
  const auto made = test::run_command("localedef -i fr_FR -f ISO-8859-1 '" + (locales / "fr_FR.ISO-8859-1").string() +
                                      "' 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  ::setenv("LOCPATH", locales.c_str(), 1);
  const bool latin1 = std::setlocale(LC_CTYPE, "fr_FR.ISO-8859-1") != nullptr;
  ::unsetenv("LOCPATH");
  ASSERT_TRUE(latin1);
  EXPECT_TRUE(std::isalnum(0xE9));  // the locale took effect

  // Although 0xE9 is a letter in this locale, it is still escaped. The space becomes "+" in form
  // encoding and %20 in percent encoding.
  EXPECT_EQ(form_urlencode("caf\xE9 1"), "caf%E9+1");
  EXPECT_EQ(percent_encode("caf\xE9 1"), "caf%E9%201");
  // Restoring the C locale keeps later tests classifying bytes as usual.
  std::setlocale(LC_CTYPE, "C");
}

}  // namespace
}  // namespace orvel::platform
