#include "auth/session_refresh.h"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "auth/auth_config.h"
#include "auth/blocking_job.h"
#include "logs/log.h"
#include "platform/http_status.h"

namespace orvel::auth {
namespace {

constexpr std::string_view kLogTarget = "orvel_recorder_lib::auth::refresh";

std::expected<std::optional<std::string>, std::string> stored_refresh_token(shell::App& app) {
  auto read = run_blocking(app, [] { return credential_store().read_refresh_token(); });
  if (!read) return std::unexpected(read.error());
  return *read;
}

using RefreshAnswer = std::expected<AuthSession, std::string>;

// One refresh, from reading the stored refresh token to storing the answer, and the callers
// waiting for it.
struct Flight {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<RefreshAnswer> answer;

  RefreshAnswer wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [this] { return answer.has_value(); });
    return *answer;
  }
  void finish(const RefreshAnswer& result) {
    {
      std::lock_guard lock(mutex);
      answer = result;
    }
    done.notify_all();
  }
};

// The refresh under way; none between refreshes. Held only to look at or replace it.
std::mutex flight_mutex;
std::shared_ptr<Flight> flight_under_way;

std::shared_ptr<Flight> flight_to_join() {
  std::lock_guard lock(flight_mutex);
  return flight_under_way;
}

// The refresh under way, or a new one, and whether this caller makes it.
std::pair<std::shared_ptr<Flight>, bool> board_flight() {
  std::lock_guard lock(flight_mutex);
  if (flight_under_way) return {flight_under_way, false};
  flight_under_way = std::make_shared<Flight>();
  return {flight_under_way, true};
}

// The answer is stored by now: a refresh that starts after this one reads the token it brought.
void land(Flight& flight, const RefreshAnswer& answer) {
  {
    std::lock_guard lock(flight_mutex);
    flight_under_way.reset();
  }
  flight.finish(answer);
}

RefreshAnswer refresh_with_stored_token(shell::App& app) {
  const AuthConfig config = auth_config();
  auto refresh_token = stored_refresh_token(app);
  if (!refresh_token) return std::unexpected(refresh_token.error());
  if (!*refresh_token) return std::unexpected(std::string("invalid_grant: No refresh token stored"));

  return exchange_for_session(app, config,
                              {{"client_id", config.client_id},
                               {"grant_type", "refresh_token"},
                               {"refresh_token", std::move(**refresh_token)}});
}

std::expected<void, std::string> revoke_stored_refresh_token(shell::App& app) {
  const AuthConfig config = auth_config();
  auto refresh_token = stored_refresh_token(app);
  if (!refresh_token) return std::unexpected(refresh_token.error());
  if (!*refresh_token) return {};

  auto client = build_auth_http_client();
  if (!client) return std::unexpected(client.error());
  // The body is never needed: only a failure before the answer's head counts.
  auto response = platform::answer_by_status(client->send(platform::HttpRequest::post_form(
      fmt::format("https://{}/oauth/revoke", config.host),
      {{"client_id", config.client_id}, {"token", std::move(**refresh_token)}})));
  if (!response) return std::unexpected(fmt::format("HTTP request failed: {}", response.error().message));
  if (response->status < 200 || response->status > 299)
    logs::warn(kLogTarget, "[AUTH] Refresh token revocation returned non-2xx status: {}",
               platform::status_text(response->status));
  return {};
}

// Runs `work` in a refresh's place, for what changes the stored tokens: a refresh under way is
// waited for first, and one asked for meanwhile waits for `work` and fails rather than read
// tokens that are being revoked or deleted.
template <class Work>
auto instead_of_refresh(Work work) {
  for (;;) {
    auto [flight, makes_it] = board_flight();
    if (!makes_it) {
      logs::debug(kLogTarget, "[AUTH] Token refresh already in progress, joining it");
      (void)flight->wait();
      continue;
    }
    struct Landing {
      Flight& flight;
      ~Landing() { land(flight, std::unexpected(std::string("Token refresh abandoned: signing out"))); }
    } landing{*flight};
    return work();
  }
}

}  // namespace

std::expected<AuthSession, std::string> refresh_session(shell::App& app) {
  logs::debug(kLogTarget, "[AUTH] refresh_access_token called");
  auto [flight, makes_it] = board_flight();
  if (!makes_it) {
    logs::debug(kLogTarget, "[AUTH] Token refresh already in progress, joining it");
    return flight->wait();
  }
  // Those who joined are answered on every way out.
  RefreshAnswer answer = std::unexpected(std::string("Token refresh failed"));
  try {
    answer = refresh_with_stored_token(app);
  } catch (...) {
    land(*flight, answer);
    throw;
  }
  land(*flight, answer);
  return answer;
}

void await_session_refresh() {
  if (auto flight = flight_to_join()) {
    logs::debug(kLogTarget, "[AUTH] Token refresh already in progress, joining it");
    (void)flight->wait();
  }
}

std::expected<void, std::string> revoke_refresh_token(shell::App& app) {
  // A refresh would store a replacement for the token revoked here.
  return instead_of_refresh([&] { return revoke_stored_refresh_token(app); });
}

std::expected<void, std::string> session_delete(shell::App& app) {
  // Or a refresh would store its tokens again after they were deleted.
  return instead_of_refresh([&]() -> std::expected<void, std::string> {
    auto cleared = run_blocking(app, [] { return credential_store().clear_session_credentials(); });
    if (!cleared) return std::unexpected(cleared.error());
    return *cleared;
  });
}

}  // namespace orvel::auth
