// The sign-in slot shared by the sign-in flow and the routes that deliver its callback (the
// sign-in window's navigation, deep links, a second launch) or cancel it.
#pragma once

#include "core/channel.h"
#include "core/mutex.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::auth {

// A callback address (success) or an error text such as "Login cancelled".
using LoginReply = std::expected<std::string, std::string>;
using LoginReplySender = core::OneshotSender<LoginReply>;
using LoginReplyReceiver = core::OneshotReceiver<LoginReply>;

// A shared handle: copies share the one slot, which carries its own lock.
//
// Each sign-in that stores its channel gets a generation, so that its window, closing late, can
// tell its own sign-in from a newer one.
class LoginState {
 public:
  LoginState()
      : slot_(std::make_shared<core::Mutex<std::optional<LoginReplySender>>>()), generations_(std::make_shared<Generations>()) {}

  core::Mutex<std::optional<LoginReplySender>>& slot() const { return *slot_; }

  std::uint64_t next_generation() const { return ++generations_->next; }
  // The generation of the channel in the slot; read and written only under the slot's lock.
  std::uint64_t& pending_generation() const { return generations_->pending; }
  // The generation of the sign-in whose window is open; main thread only.
  std::uint64_t& window_generation() const { return generations_->window; }

 private:
  struct Generations {
    std::atomic<std::uint64_t> next{0};
    std::uint64_t pending = 0;
    std::uint64_t window = 0;
  };
  std::shared_ptr<core::Mutex<std::optional<LoginReplySender>>> slot_;
  std::shared_ptr<Generations> generations_;
};

// Takes the pending reply channel out (the slot is left empty) under the slot's lock.
// A poisoned lock answers "Login state lock poisoned while {context}" and leaves the slot alone.
std::expected<std::optional<LoginReplySender>, std::string> lock_login_state(const LoginState& state,
                                                                              std::string_view context);

// The same, but only while the slot holds the channel of sign-in `generation`.
std::expected<std::optional<LoginReplySender>, std::string> take_login_of_generation(const LoginState& state,
                                                                                      std::uint64_t generation,
                                                                                      std::string_view context);

// Puts a new sign-in's channel into the slot (dropping any channel still there, whose sign-in
// then ends as cancelled) under the generation given.
std::expected<void, std::string> store_login(const LoginState& state, LoginReplySender sender,
                                             std::uint64_t generation, std::string_view context);

// Sends the callback address to a waiting sign-in; one that has gone meanwhile is ignored.
void deliver_login_reply(LoginReplySender sender, LoginReply reply);

}  // namespace orvel::auth
