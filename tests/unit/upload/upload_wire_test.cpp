// What an upload puts on the wire: block ids, request URLs built from the signed upload URL, the
// block list and the recording's content type.
#include <gtest/gtest.h>

#include "library/block_upload.h"
#include "library/upload_recording.h"

namespace orvel::library {
namespace {

// A block id is the block index written as eight decimal digits, then base64-encoded. Eight bytes
// always encode to 12 characters, so a six-digit index such as 199999 keeps the same length as
// index 0.
TEST(UploadWire, block_ids_are_eight_digit_indexes_in_base64) {
  EXPECT_EQ(block_id(0), "MDAwMDAwMDA=");
  EXPECT_EQ(block_id(1), "MDAwMDAwMDE=");
  EXPECT_EQ(block_id(12), "MDAwMDAwMTI=");
  EXPECT_EQ(block_id(199999).size(), 12u);
}

TEST(UploadWire, pairs_join_the_signed_query_form_encoded) {
  const std::pair<std::string_view, std::string_view> block[] = {{"comp", "block"}, {"blockid", "a+b/c="}};
  struct Case {
    const char* url;
    std::string expected;
  };
  const Case cases[] = {
      {"https://s.blob.test/c/f.opus?sv=1&sig=x%2By",
       "https://s.blob.test/c/f.opus?sv=1&sig=x%2By&comp=block&blockid=a%2Bb%2Fc%3D"},
      {"https://s.blob.test/c/f.opus", "https://s.blob.test/c/f.opus?comp=block&blockid=a%2Bb%2Fc%3D"},
      {"https://s.blob.test/c/f.opus?", "https://s.blob.test/c/f.opus?comp=block&blockid=a%2Bb%2Fc%3D"},
      {"https://s.blob.test/f?sig=1#part", "https://s.blob.test/f?sig=1&comp=block&blockid=a%2Bb%2Fc%3D#part"},
  };
  // The signed URL's existing query is kept as it is: sig=x%2By is not encoded again. The pairs
  // are appended with +, / and = percent-encoded, a trailing bare ? gets no extra &, and a
  // fragment stays at the end after the new pairs.
  for (const auto& [url, expected] : cases) {
    const auto built = sas_url_with_query(url, block);
    EXPECT_EQ(built ? *built : "(failed) " + built.error(), expected) << url;
  }
  // An empty string, text that is not a URL and a path with no scheme or host all fail with the
  // same error prefix.
  for (const char* bad : {"", "not a url", "/relative/path?sig=1"}) {
    const auto built = sas_url_with_query(bad, block);
    ASSERT_FALSE(built) << bad;
    EXPECT_TRUE(built.error().starts_with("Invalid SAS url: ")) << built.error();
  }
}

// Ids keep the given order, each in a Latest element, with no whitespace between tags. An empty
// list still yields the declaration and an empty BlockList.
TEST(UploadWire, block_list_in_the_given_order_without_whitespace) {
  EXPECT_EQ(block_list_body(std::vector<std::string>{}),
            R"(<?xml version="1.0" encoding="utf-8"?><BlockList></BlockList>)");
  EXPECT_EQ(block_list_body(std::vector<std::string>{block_id(0), block_id(1)}),
            R"(<?xml version="1.0" encoding="utf-8"?><BlockList><Latest>MDAwMDAwMDA=</Latest>)"
            R"(<Latest>MDAwMDAwMDE=</Latest></BlockList>)");
}

TEST(UploadWire, content_type_by_exact_extension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/r/a.opus", "audio/ogg"},     {"/r/a.ogg", "audio/ogg"},   {"/r/a.mp3", "audio/mpeg"},
      {"/r/a.wav", "audio/wav"},      {"/r/a.m4a", "audio/mp4"},   {"/r/a.WAV", "application/octet-stream"},
      {"/r/.opus", "application/octet-stream"}, {"/r/a", "application/octet-stream"},
      {"/r/a.b.opus", "audio/ogg"},   {"/r/a.", "application/octet-stream"},
  };
  // The match is on the exact, case-sensitive final extension: .WAV is not .wav, a name that is
  // only .opus has no extension, a.b.opus uses .opus, and a trailing dot gives none. Anything
  // unmatched is application/octet-stream.
  for (const auto& [path, type] : cases) EXPECT_EQ(upload_content_type(path), type) << path;
}

}  // namespace
}  // namespace orvel::library
