// A blocking connection to the PulseAudio server (also served by PipeWire), owned by one thread.
// Each thread that talks to the server makes its own: a private pa_mainloop and pa_context, never
// a shared threaded main loop. Every wait has a deadline, so a missing or hung server can never
// block the caller for longer than the time-out.
#pragma once

#include "audio/backend/deferring_mainloop_api.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::audio::backend {

// How long a connect or one server operation may take.
inline constexpr std::chrono::milliseconds kServerTimeout{3000};

// A failed server call: the call's name and libpulse's error number.
struct PulseError {
  std::string call;
  int code = PA_ERR_UNKNOWN;

  // "pa_context_connect: Connection refused (error 6)"
  std::string text() const;
};

class PulseConnection {
 public:
  // Connects without autospawning a server; fails after `timeout`.
  static std::expected<std::unique_ptr<PulseConnection>, PulseError> connect(
      std::string_view client_name, std::chrono::milliseconds timeout = kServerTimeout);

  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_context* context() const { return context_; }
  bool is_ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
  // The context's error as a PulseError for `call`.
  PulseError error(std::string_view call) const;

  // Dispatches what is pending, waiting at most `wait` for something to arrive.
  std::expected<void, PulseError> iterate(std::chrono::microseconds wait);
  // Iterates until `done` holds; fails when the context fails or `timeout` passes.
  std::expected<void, PulseError> run_until(const std::function<bool()>& done, std::string_view call,
                                            std::chrono::milliseconds timeout = kServerTimeout);
  // Waits for an operation (taken over, may be null = failed to start) to complete.
  std::expected<void, PulseError> wait(pa_operation* operation, std::string_view call,
                                       std::chrono::milliseconds timeout = kServerTimeout);

 private:
  PulseConnection();
  pa_mainloop* mainloop_ = nullptr;
  std::unique_ptr<DeferringMainloopApi> api_;  // the context's interface to mainloop_
  pa_context* context_ = nullptr;
};

// One source or sink as the server describes it.
struct Endpoint {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  pa_sample_spec sample_spec{};
  pa_channel_map channel_map{};
  // Sources: the sink whose monitor this is (PA_INVALID_INDEX = a real capture device).
  std::uint32_t monitor_of_sink = PA_INVALID_INDEX;
  // Sinks: the name of the sink's monitor source.
  std::string monitor_source_name;
};

struct ServerDefaults {
  std::string default_sink;    // "" = none
  std::string default_source;  // "" = none
};

std::expected<ServerDefaults, PulseError> query_server_defaults(PulseConnection& connection);
// Every source (monitors included), in index order.
std::expected<std::vector<Endpoint>, PulseError> query_sources(PulseConnection& connection);
// Every sink, in index order.
std::expected<std::vector<Endpoint>, PulseError> query_sinks(PulseConnection& connection);

}  // namespace orvel::audio::backend
