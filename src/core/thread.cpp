#include "core/thread.h"

#include <cstring>
#include <pthread.h>

static_assert(sizeof(pthread_t) == sizeof(unsigned long));

namespace orvel::core::detail {
namespace {

struct Start {
  std::optional<std::string> name;
  std::unique_ptr<ThreadBody> body;
};

extern "C" void* thread_start(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  // Named from inside, so the name is in place before the body runs. The kernel keeps 15
  // bytes; a longer name is cut, never refused.
  if (start->name) pthread_setname_np(pthread_self(), start->name->substr(0, 15).c_str());
  start->body->run();  // catches everything itself
  return nullptr;
}

std::string system_error_text(int code) {
  char buffer[256];
  // The GNU variant returns the text, which may not be the buffer.
  return strerror_r(code, buffer, sizeof buffer);
}

// RAII for the attribute object, so every exit path destroys it.
struct Attributes {
  pthread_attr_t attr;
  Attributes() { pthread_attr_init(&attr); }
  ~Attributes() { pthread_attr_destroy(&attr); }
};

}  // namespace

NativeThread::NativeThread(NativeThread&& other) noexcept
    : id_(other.id_), started_(std::exchange(other.started_, false)) {}

NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
  if (this != &other) {
    if (started_) pthread_detach(id_);
    id_ = other.id_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

NativeThread::~NativeThread() {
  if (started_) pthread_detach(id_);
}

std::expected<NativeThread, std::string> NativeThread::start(const ThreadOptions& options,
                                                             std::unique_ptr<ThreadBody> body) {
  Attributes attributes;
  if (options.stack_size) {
    if (int code = pthread_attr_setstacksize(&attributes.attr, *options.stack_size))
      return std::unexpected(system_error_text(code));
  }
  auto start = std::make_unique<Start>(Start{options.name, std::move(body)});
  pthread_t id;
  if (int code = pthread_create(&id, &attributes.attr, thread_start, start.get()))
    return std::unexpected(system_error_text(code));
  start.release();  // the thread owns it now
  NativeThread thread;
  thread.id_ = id;
  thread.started_ = true;
  return thread;
}

void NativeThread::join() {
  if (!started_) return;
  pthread_join(id_, nullptr);
  started_ = false;
}

}  // namespace orvel::core::detail
