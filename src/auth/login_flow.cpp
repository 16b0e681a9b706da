/*
 * Signs a user in with the authorisation-code flow and PKCE, showing the identity provider's page
 * in a dedicated window and blocking until a callback address or a cancellation comes back through
 * a one-shot channel. `login` cancels any earlier sign-in, stores a fresh channel under a new
 * generation, opens the window and waits on the receiver. The window's navigation handler and its
 * destroy event both take the channel only if it still belongs to their own generation. Window
 * work is always done on the main thread through `on_main` or `run_on_main`, while `login` itself
 * waits off it.
 */
#include "auth/login_flow.h"

#include <fmt/format.h>
#include <glib.h>

#include <future>
#include <memory>
#include <thread>

#include "auth/auth_config.h"
#include "auth/login_request.h"
#include "logs/log.h"

namespace orvel::auth {
namespace {

constexpr std::string_view kLogTarget = "orvel_recorder_lib::auth::login";
// The error text given both to a sign-in replaced by a newer one and to one whose window was
// closed, and what `login` answers when its channel closes without a reply.
const std::string kCancelled = "Login cancelled";

// `work`'s answer, computed on the main thread.
template <class Work>
auto on_main(shell::App& app, Work work) -> std::invoke_result_t<Work> {
  // Running the work directly when already on the main thread avoids queuing it onto the thread
  // that would then block on `result.get()` waiting for itself.
  if (app.on_main_thread()) return work();
  // The promise is shared so the queued closure keeps it alive; an exception thrown by `work` is
  // stored and rethrown here by `get()`.
  auto answer = std::make_shared<std::promise<std::invoke_result_t<Work>>>();
  auto result = answer->get_future();
  app.run_on_main([answer, work = std::move(work)]() mutable {
    try {
      answer->set_value(work());
    } catch (...) {
      answer->set_exception(std::current_exception());
    }
  });
  return result.get();
}

void on_login_window_event(const LoginState& state, std::uint64_t generation, const shell::WindowEvent& event) {
  // Only destruction matters: it means the window went away, for example closed by the user,
  // before a callback was taken.
  if (event.kind != shell::WindowEventKind::Destroyed) return;
  // Only this window's own sign-in: a newer one may already be waiting.
  auto pending = take_login_of_generation(state, generation, "closing login window");
  if (!pending) {
    logs::error(kLogTarget, "[AUTH] {}", pending.error());
    return;
  }
  // An empty slot or another generation's channel gives nothing to send; otherwise the waiting
  // sign-in ends with "Login cancelled".
  if (*pending) deliver_login_reply(std::move(**pending), std::unexpected(kCancelled));
}

enum class Opened { Yes, Busy };

// Builds the window once an earlier sign-in's window is gone (waiting at most kOldWindowWait).
std::expected<void, std::string> open_login_window(shell::App& app, const LoginState& state, const std::string& url,
                                                   std::uint64_t generation) {
  const auto deadline = std::chrono::steady_clock::now() + kOldWindowWait;
  while (true) {
    auto opened = on_main(app, [&]() -> std::expected<Opened, std::string> {
      // While an earlier window still exists and the deadline has not passed, the answer is Busy
      // and the caller polls again; once it has passed, creation is attempted anyway and its
      // error, if any, is returned.
      if (app.has_window(kLoginWindow) && std::chrono::steady_clock::now() < deadline) return Opened::Busy;
      shell::WindowConfig config = shell::make_window_config(std::string(kLoginWindow), url);
      config.title = "Sign in \u2014 Orvel";
      config.width = 500;
      config.height = 700;
      config.on_navigation = [state, generation](std::string_view target) {
        return on_login_navigation(state, generation, target);
      };
      if (auto created = app.create_window(config); !created) return std::unexpected(created.error());
      // Recorded on the main thread before the event handler is attached, so a late
      // `close_login_window` from an older generation sees a mismatch and leaves this window open.
      state.window_generation() = generation;
      app.on_window_event(kLoginWindow, [state, generation](const shell::WindowEvent& event) {
        on_login_window_event(state, generation, event);
      });
      return Opened::Yes;
    });
    if (!opened) return std::unexpected(opened.error());
    if (*opened == Opened::Yes) return {};
    // The sleep is outside the `on_main` call, so the main thread is not held between polls and
    // can finish tearing the old window down.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Closes the window of this sign-in, never a newer sign-in's; a failure is of no consequence.
void close_login_window(shell::App& app, const LoginState& state, std::uint64_t generation) {
  app.run_on_main([&app, state, generation] {
    // The generation check keeps an older sign-in from closing a newer sign-in's window; the close
    // result is discarded.
    if (state.window_generation() == generation && app.has_window(kLoginWindow)) (void)app.close_window(kLoginWindow);
  });
}

}  // namespace

bool on_login_navigation(const LoginState& state, std::uint64_t generation, std::string_view url) {
  const std::string callback = callback_url_text(url);
  if (callback.empty()) return true;
  // An earlier sign-in's window, still closing, must not answer a newer sign-in.
  auto pending = take_login_of_generation(state, generation, "handling login callback");
  if (!pending) logs::error(kLogTarget, "[AUTH] {}", pending.error());
  else if (*pending) deliver_login_reply(std::move(**pending), callback);
  // A callback address is never loaded, even when no sign-in takes it or the lock is poisoned.
  return false;
}

std::expected<AuthSession, std::string> login(shell::App& app, const LoginState& state, bool force_prompt) {
  auto earlier = lock_login_state(state, "starting a new login");
  if (!earlier) return std::unexpected(earlier.error());
  // Starting a sign-in cancels any earlier one still waiting, whatever its generation.
  if (*earlier) deliver_login_reply(std::move(**earlier), std::unexpected(kCancelled));

  const AuthConfig config = auth_config();
  // The challenge, the verifier's SHA-256, goes in the authorise URL; the verifier itself is sent
  // only in the code exchange, and the state is checked on the callback.
  const std::string verifier = random_alphanumeric(64);
  const std::string challenge = code_challenge(verifier);
  const std::string expected_state = random_alphanumeric(16);
  const std::string url = authorize_url(authorize_origin(config), config, expected_state, challenge, force_prompt);

  auto [sender, receiver] = core::oneshot<LoginReply>();
  // Each sign-in gets a fresh generation from the shared counter before its channel is stored
  // under it.
  const std::uint64_t generation = state.next_generation();
  if (auto stored = store_login(state, std::move(sender), generation, "starting login flow"); !stored)
    return std::unexpected(stored.error());

  GError* error = nullptr;
  // The parse only checks that the URL is well formed; the parsed object is released at once.
  if (GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, &error)) {
    g_uri_unref(parsed);
  } else {
    std::string message = fmt::format("Failed to parse auth URL: {}", error ? error->message : "unknown error");
    g_clear_error(&error);
    return std::unexpected(message);
  }
  if (auto opened = open_login_window(app, state, url, generation); !opened)
    return std::unexpected(fmt::format("Failed to open login window: {}", opened.error()));
  logs::debug(kLogTarget, "[AUTH] Opened browser for login");

  // Blocks with no time limit until a reply is sent or the sender is dropped.
  auto reply = receiver.recv();
  // An outer error means the channel closed without a reply, for example because a newer sign-in
  // replaced this one's sender; it is reported as a cancellation.
  if (!reply) {
    logs::error(kLogTarget, "[AUTH] Login flow error 2: {}", reply.error().to_string());
    close_login_window(app, state, generation);
    return std::unexpected(kCancelled);
  }
  // An inner error is the text that was sent, such as "Login cancelled" from the window's destroy
  // event.
  if (!*reply) {
    logs::error(kLogTarget, "[AUTH] Login flow error 1: {}", reply->error());
    close_login_window(app, state, generation);
    return std::unexpected(reply->error());
  }
  close_login_window(app, state, generation);
  logs::debug(kLogTarget, "[AUTH] Received callback URL");

  // The state compared is the one generated above for this sign-in, so a callback meant for
  // another request is refused.
  auto code = code_from_callback(**reply, expected_state);
  if (!code) return std::unexpected(code.error());
  return exchange_for_session(app, config,
                              {{"client_id", config.client_id},
                               {"grant_type", "authorization_code"},
                               {"code", std::move(*code)},
                               {"redirect_uri", std::string(kRedirectUri)},
                               {"code_verifier", verifier}});
}

}  // namespace orvel::auth
