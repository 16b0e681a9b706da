/*
 * Creates the run's session context once and publishes it through an atomic pointer. Readers get
 * null until init_session_identity has run, and the same object afterwards for the rest of the
 * process.
 */
#include "logs/session_context.h"

#include <uuid/uuid.h>

#include <atomic>
#include <mutex>

#include "platform/host_identity.h"

namespace orvel::logs {
namespace {
std::once_flag g_once;
std::atomic<const SessionContext*> g_context{nullptr};
}  // namespace

std::string new_session_id() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of hyphenated UUID plus the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

void init_session_identity(std::optional<std::filesystem::path> app_log_dir) {
  // Later calls keep the first context, whatever folder they pass.
  std::call_once(g_once, [&] {
    // Never freed: a crash report may read it on any thread until the very end.
    g_context.store(new SessionContext{new_session_id(), platform::host_name(), platform::user_name(),
                                       std::move(app_log_dir)},
                    std::memory_order_release);
  });
}

const SessionContext* session_context() { return g_context.load(std::memory_order_acquire); }

nlohmann::ordered_json get_diagnostics_info() {
  const auto* context = session_context();
  // Before setup this returns an empty object, not null fields.
  if (!context) return nlohmann::ordered_json::object();
  return {{"hostname", context->hostname}, {"sessionId", context->session_id}, {"username", context->username}};
}

}  // namespace orvel::logs
