// The sign-in slot shared by the sign-in flow and the routes that deliver its callback (the
// sign-in window's navigation, deep links, a second launch) or cancel it.
#pragma once

#include "core/channel.h"
#include "core/mutex.h"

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
class LoginState {
 public:
  LoginState() : slot_(std::make_shared<core::Mutex<std::optional<LoginReplySender>>>()) {}

  core::Mutex<std::optional<LoginReplySender>>& slot() const { return *slot_; }

 private:
  std::shared_ptr<core::Mutex<std::optional<LoginReplySender>>> slot_;
};

// Takes the pending reply channel out (the slot is left empty) under the slot's lock.
// A poisoned lock answers "Login state lock poisoned while {context}" and leaves the slot alone.
std::expected<std::optional<LoginReplySender>, std::string> lock_login_state(const LoginState& state,
                                                                              std::string_view context);

// Sends the callback address to a waiting sign-in; one that has gone meanwhile is ignored.
void deliver_login_reply(LoginReplySender sender, LoginReply reply);

}  // namespace orvel::auth
