// The session check the page makes at start-up: the stored access token verified against the
// identity tenant's key set (kept for a day), and the stored user.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "auth/session.h"
#include "core/json.h"
#include "core/mutex.h"

namespace orvel::auth {

struct JwksCacheEntry {
  core::json::Record keys;  // the JWK Set's "keys", in document order
  std::chrono::steady_clock::time_point fetched_at;
};
struct JwksCacheData {
  std::optional<JwksCacheEntry> entry;
};
// Shared for the whole run; held only to copy or store the entry.
struct JwksCache : core::Mutex<JwksCacheData> {};

inline constexpr std::chrono::seconds kJwksMaxAge{86400};

struct SessionClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<std::int64_t()> wall_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
};

// The session, none when signed out (nothing stored, or a token that fails verification), or a
// failure text. An expired token, and one that cannot be checked because the key set is
// unavailable, still give a session from its unverified claims so the page can refresh it. A
// refresh under way is waited for.
std::expected<std::optional<AuthSession>, std::string> get_session(shell::App& app, JwksCache& cache,
                                                                   const SessionClocks& clocks = {});

}  // namespace orvel::auth
