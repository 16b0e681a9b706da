// "deep-link://new-url" payloads: whatever the desktop hands over, a waiting sign-in gets a
// callback address or nothing, and the page gets at most one event.
#include "app/deep_links.h"

#include "auth/login_state.h"
#include "fuzz_app.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& app = orvel::fuzz::fuzz_app();
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  // Every other input finds a sign-in waiting, so both roads are taken.
  auto [sender, receiver] = orvel::core::oneshot<orvel::auth::LoginReply>();
  const bool waiting = size % 2 == 0;
  if (waiting) **app.try_state<orvel::auth::LoginState>()->slot().lock() = std::move(sender);
  orvel::app::on_deep_link_urls(app, payload);
  app.run_pending();
  const auto events = app.events_named("deep-link-received");
  const auto reply = receiver.try_recv();
  if (events.size() + (reply ? 1 : 0) > 1) std::abort();
  if (reply && (!*reply || !orvel::app::is_callback_address(**reply))) std::abort();
  app.clear_events();
  **app.try_state<orvel::auth::LoginState>()->slot().lock() = std::nullopt;
  return 0;
}
