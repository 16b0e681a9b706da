/*
 * Checks the process-wide session context. It is absent and gives empty diagnostics until first
 * initialised, then keeps the values from the first call. Also checks the form of new session ids.
 */
#include "logs/session_context.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace orvel::logs {
namespace {

TEST(SessionContext, diagnostics_are_an_empty_object_until_the_context_exists) {
  EXPECT_EQ(session_context(), nullptr);
  EXPECT_EQ(get_diagnostics_info().dump(), "{}");

  init_session_identity(std::filesystem::path("/tmp/first"));
  init_session_identity(std::filesystem::path("/tmp/second"));  // the first value stays
  const SessionContext* context = session_context();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->app_log_dir, std::filesystem::path("/tmp/first"));
  EXPECT_FALSE(context->hostname.empty());
  // Diagnostics list hostname, sessionId and username in that order; ordered_json makes the key
  // order part of the comparison.
  EXPECT_EQ(get_diagnostics_info().dump(),
            nlohmann::ordered_json({{"hostname", context->hostname},
                                    {"sessionId", context->session_id},
                                    {"username", context->username}})
                .dump());
  EXPECT_EQ(session_context()->session_id, context->session_id);
}

TEST(SessionContext, session_ids_are_distinct_uuid_v4_texts) {
  // Version 4 UUID text: the third group starts with 4, the fourth with 8, 9, a or b, and every
  // hex digit is lowercase.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_session_id();
    EXPECT_TRUE(std::regex_match(id, v4)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace orvel::logs
