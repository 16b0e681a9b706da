#include "audio/backend/deferring_mainloop_api.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace orvel::audio::backend {

struct DeferringMainloopApi::Event {
  DeferringMainloopApi* owner;
  pa_defer_event_cb_t callback;
  void* userdata;
  pa_defer_event_destroy_cb_t destroy = nullptr;
  bool enabled = true;  // a new deferred event starts enabled
  bool freed = false;
};

namespace {

using Event = DeferringMainloopApi::Event;

DeferringMainloopApi* owner_of(pa_mainloop_api* api) { return static_cast<DeferringMainloopApi*>(api->userdata); }
Event* event_of(pa_defer_event* handle) { return reinterpret_cast<Event*>(handle); }
DeferringMainloopApi* owner_of(pa_defer_event* handle) { return event_of(handle)->owner; }
pa_defer_event* handle_of(Event* event) { return reinterpret_cast<pa_defer_event*>(event); }

}  // namespace

DeferringMainloopApi::DeferringMainloopApi(pa_mainloop* mainloop) : real_(pa_mainloop_get_api(mainloop)) {
  api_ = *real_;
  api_.userdata = this;
  // The real main loop checks that it is called through its own interface, so what creates its
  // events goes through that; what acts on an existing event needs no interface.
  api_.io_new = [](pa_mainloop_api* api, int fd, pa_io_event_flags_t events, pa_io_event_cb_t callback,
                   void* userdata) {
    return owner_of(api)->real_->io_new(owner_of(api)->real_, fd, events, callback, userdata);
  };
  api_.time_new = [](pa_mainloop_api* api, const struct timeval* when, pa_time_event_cb_t callback, void* userdata) {
    return owner_of(api)->real_->time_new(owner_of(api)->real_, when, callback, userdata);
  };
  api_.quit = [](pa_mainloop_api* api, int retval) { owner_of(api)->real_->quit(owner_of(api)->real_, retval); };
  api_.defer_new = [](pa_mainloop_api* api, pa_defer_event_cb_t callback, void* userdata) {
    auto* owner = owner_of(api);
    owner->check_thread();
    owner->events_.push_back(std::make_unique<Event>(Event{owner, callback, userdata}));
    return handle_of(owner->events_.back().get());
  };
  api_.defer_enable = [](pa_defer_event* handle, int enable) {
    owner_of(handle)->check_thread();
    event_of(handle)->enabled = enable != 0;
  };
  api_.defer_free = [](pa_defer_event* handle) {
    owner_of(handle)->check_thread();
    Event* event = event_of(handle);
    event->freed = true;
    event->enabled = false;
  };
  api_.defer_set_destroy = [](pa_defer_event* handle, pa_defer_event_destroy_cb_t destroy) {
    event_of(handle)->destroy = destroy;
  };
}

DeferringMainloopApi::~DeferringMainloopApi() {
  while (!events_.empty()) {
    for (auto& event : events_) event->freed = true;
    release_freed();
  }
}

void DeferringMainloopApi::check_thread() const {
  if (std::this_thread::get_id() == owner_) return;
  // Called from libpulse's C frames: nothing may unwind through them.
  std::fputs("deferred work of a PulseAudio connection touched from a thread other than its own\n", stderr);
  std::abort();
}

bool DeferringMainloopApi::run_deferred() {
  check_thread();
  // By index: a callback may add events (appended, and run from the next iteration on).
  for (std::size_t i = 0, n = events_.size(); i < n; ++i) {
    Event* event = events_[i].get();
    if (event->enabled && !event->freed) event->callback(&api_, handle_of(event), event->userdata);
  }
  release_freed();
  return std::ranges::any_of(events_, [](const auto& event) { return event->enabled; });
}

void DeferringMainloopApi::release_freed() {
  // Taken out first: a destroy callback may free or create other events.
  std::vector<std::unique_ptr<Event>> freed;
  for (auto& event : events_) {
    if (event->freed) freed.push_back(std::move(event));
  }
  std::erase(events_, nullptr);
  for (auto& event : freed) {
    if (event->destroy) event->destroy(&api_, handle_of(event.get()), event->userdata);
  }
}

}  // namespace orvel::audio::backend
