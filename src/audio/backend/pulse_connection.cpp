/*
 * Wraps one PulseAudio client connection in a blocking API for a single thread. connect creates a
 * private main loop, the deferring interface and a context, then iterates until the context is
 * ready. Every later wait goes through run_until, which drives iterate until a predicate holds,
 * the context fails or a deadline passes; wait wraps an operation in it. The query functions start
 * an info request whose callbacks fill a local collector during that dispatch, then check the
 * collector's flags before returning.
 */
#include "audio/backend/pulse_connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <type_traits>

namespace orvel::audio::backend {

namespace {

using Clock = std::chrono::steady_clock;

// Terminated counts as failed too, so a waiting loop stops once the context can make no more
// progress.
bool context_failed(pa_context* context) {
  auto state = pa_context_get_state(context);
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

// Collects one info list; the callbacks run inside our own dispatch, never concurrently.
struct EndpointList {
  std::vector<Endpoint> endpoints;
  bool done = false;
  bool failed = false;
};

// Called once per listed endpoint, then once more with eol nonzero: positive ends the list
// normally and negative marks a failure. It is noexcept because it runs inside libpulse's C
// frames, so a throwing allocation only flags the list as failed.
template <class Info>
void add_endpoint(pa_context*, const Info* info, int eol, void* userdata) noexcept {
  auto* list = static_cast<EndpointList*>(userdata);
  if (eol != 0) {
    list->failed = eol < 0;
    list->done = true;
    return;
  }
  try {
    Endpoint endpoint;
    endpoint.index = info->index;
    endpoint.name = info->name ? info->name : "";
    endpoint.description = info->description ? info->description : "";
    endpoint.sample_spec = info->sample_spec;
    endpoint.channel_map = info->channel_map;
    // Sources and sinks carry different monitor fields, so the field is chosen at compile time
    // from the info type.
    if constexpr (std::is_same_v<Info, pa_source_info>) {
      endpoint.monitor_of_sink = info->monitor_of_sink;
    } else {
      endpoint.monitor_source_name = info->monitor_source_name ? info->monitor_source_name : "";
    }
    list->endpoints.push_back(std::move(endpoint));
  } catch (...) {
    list->failed = true;
  }
}

template <class Start>
std::expected<std::vector<Endpoint>, PulseError> query_list(PulseConnection& connection, std::string_view call,
                                                            Start start) {
  EndpointList list;
  if (auto waited = connection.wait(start(&list), call); !waited) return std::unexpected(waited.error());
  // An operation that finished without the end-of-list call also counts as a failure, reported
  // with the context's error.
  if (list.failed || !list.done) return std::unexpected(connection.error(call));
  // Sorts by server index and keeps equal indices in arrival order, e.g. indices 5, 2, 9 come back
  // as 2, 5, 9.
  std::stable_sort(list.endpoints.begin(), list.endpoints.end(),
                   [](const Endpoint& a, const Endpoint& b) { return a.index < b.index; });
  return std::move(list.endpoints);
}

}  // namespace

std::string PulseError::text() const {
  return fmt::format("{}: {} (error {})", call, pa_strerror(code), code);
}

PulseConnection::PulseConnection() = default;

// The context goes first, then the deferring interface it calls into (whose destructor runs the
// remaining destroy callbacks), and the main loop last.
PulseConnection::~PulseConnection() {
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  api_.reset();
  if (mainloop_) pa_mainloop_free(mainloop_);
}

std::expected<std::unique_ptr<PulseConnection>, PulseError> PulseConnection::connect(
    std::string_view client_name, std::chrono::milliseconds timeout) {
  std::unique_ptr<PulseConnection> connection(new PulseConnection());
  connection->mainloop_ = pa_mainloop_new();
  if (!connection->mainloop_) return std::unexpected(PulseError{"pa_mainloop_new", PA_ERR_INTERNAL});
  connection->api_ = std::make_unique<DeferringMainloopApi>(connection->mainloop_);
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Orvel Recorder");
  connection->context_ = pa_context_new_with_proplist(connection->api_->api(),
                                                      std::string(client_name).c_str(), properties);
  pa_proplist_free(properties);
  if (!connection->context_) return std::unexpected(PulseError{"pa_context_new", PA_ERR_INTERNAL});
  // With NOAUTOSPAWN no server is started when none runs, so a missing server fails here or during
  // the wait below.
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(connection->error("pa_context_connect"));
  }
  auto ready = connection->run_until([&] { return connection->is_ready(); }, "pa_context_connect", timeout);
  if (!ready) return std::unexpected(ready.error());
  return connection;
}

PulseError PulseConnection::error(std::string_view call) const {
  int code = pa_context_errno(context_);
  // A context that reports no error still yields a failure code, so a returned PulseError never
  // carries PA_OK.
  return PulseError{std::string(call), code == PA_OK ? PA_ERR_UNKNOWN : code};
}

std::expected<void, PulseError> PulseConnection::iterate(std::chrono::microseconds wait) {
  // Deferred work first; while some stays enabled, nothing may block.
  const bool busy = api_->run_deferred();
  // Clamped to 0..INT_MAX microseconds for pa_mainloop_prepare; the wait is zero while deferred
  // events stay enabled, so poll returns at once.
  auto usec = busy ? 0 : static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, INT_MAX));
  if (pa_mainloop_prepare(mainloop_, usec) < 0 || pa_mainloop_poll(mainloop_) < 0 ||
      pa_mainloop_dispatch(mainloop_) < 0) {
    return std::unexpected(PulseError{"pa_mainloop_iterate", PA_ERR_INTERNAL});
  }
  return {};
}

std::expected<void, PulseError> PulseConnection::run_until(const std::function<bool()>& done,
                                                           std::string_view call,
                                                           std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    // The context state is checked before each step, so a failed connection returns its error at
    // once rather than waiting out the deadline.
    if (context_failed(context_)) return std::unexpected(error(call));
    // The time left becomes this iteration's longest poll wait, so polling does not run past the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(PulseError{std::string(call), PA_ERR_TIMEOUT});
    // An iteration failure keeps its code but is reported under the caller's call name.
    if (auto step = iterate(left); !step) return std::unexpected(PulseError{std::string(call), step.error().code});
  }
  return {};
}

std::expected<void, PulseError> PulseConnection::wait(pa_operation* operation, std::string_view call,
                                                      std::chrono::milliseconds timeout) {
  if (!operation) return std::unexpected(error(call));
  auto waited = run_until([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, call,
                          timeout);
  // Cancelled on failure or time-out, so libpulse does not later run the callback with userdata
  // that points at the caller's stack.
  if (!waited) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return waited;
}

std::expected<ServerDefaults, PulseError> query_server_defaults(PulseConnection& connection) {
  struct Answer {
    ServerDefaults defaults;
    bool done = false;
  } answer;
  // done stays false when the call ends with a null info, so that case is reported through the
  // context's error.
  auto on_info = [](pa_context*, const pa_server_info* info, void* userdata) noexcept {
    auto* out = static_cast<Answer*>(userdata);
    try {
      if (info) {
        out->defaults.default_sink = info->default_sink_name ? info->default_sink_name : "";
        out->defaults.default_source = info->default_source_name ? info->default_source_name : "";
      }
    } catch (...) {
      return;  // left without done: reported as a failed call
    }
    out->done = info != nullptr;
  };
  auto* operation = pa_context_get_server_info(connection.context(), on_info, &answer);
  if (auto waited = connection.wait(operation, "pa_context_get_server_info"); !waited) {
    return std::unexpected(waited.error());
  }
  if (!answer.done) return std::unexpected(connection.error("pa_context_get_server_info"));
  return answer.defaults;
}

std::expected<std::vector<Endpoint>, PulseError> query_sources(PulseConnection& connection) {
  return query_list(connection, "pa_context_get_source_info_list", [&](EndpointList* list) {
    return pa_context_get_source_info_list(connection.context(), add_endpoint<pa_source_info>, list);
  });
}

std::expected<std::vector<Endpoint>, PulseError> query_sinks(PulseConnection& connection) {
  return query_list(connection, "pa_context_get_sink_info_list", [&](EndpointList* list) {
    return pa_context_get_sink_info_list(connection.context(), add_endpoint<pa_sink_info>, list);
  });
}

}  // namespace orvel::audio::backend
