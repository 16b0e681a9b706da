// The capture/mix thread's control channel: pause, resume, stop and streams to take over.
//
// A pause, resume or stop takes effect at an instant its command reads off the clock, and the
// thread that sends it can be held between reading it and queueing the message. Meanwhile the
// audio captured after that instant reaches the loop, which must not let it go by what it knew
// before (left out as paused, or written into stem frames past a pause). So a command is "in
// flight" from its instant until it is queued, and the loop mixes only after a look at the channel
// that began with no command in flight: every command it has not seen then reads its instant
// later than all the audio it has collected.
#pragma once

#include "audio/recording/capture_stream.h"
#include "core/channel.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvel::recording {

// A message on the capture/mix thread's control channel.
struct CaptureControl {
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class Kind : std::uint8_t { Pause, Resume, Stop, AttachStreams };
  Kind kind;
  std::vector<StreamAttachment> attachments;  // AttachStreams only
  // When a pause, resume or stop took effect, as the recording's elapsed time counts it. A stop
  // without one (a start's cleanup) leaves the stem as long as what was mixed.
  std::optional<TimePoint> at;

  static CaptureControl pause(TimePoint at) { return {Kind::Pause, {}, at}; }
  static CaptureControl resume(TimePoint at) { return {Kind::Resume, {}, at}; }
  static CaptureControl stop(std::optional<TimePoint> at = std::nullopt) { return {Kind::Stop, {}, at}; }
  static CaptureControl attach(std::vector<StreamAttachment> streams) {
    return {Kind::AttachStreams, std::move(streams), std::nullopt};
  }
};

using ControlSendError = core::SendError<CaptureControl>;

class CaptureControlSender;
class CaptureControlReceiver;
std::pair<CaptureControlSender, CaptureControlReceiver> capture_control_channel();

class CaptureControlSender {
 public:
  CaptureControlSender() = default;  // no channel: every send fails

  // Queues a message that needs no instant of its own.
  std::expected<void, ControlSendError> send(CaptureControl message) const;
  // Reads the instant a command takes effect at, queues `make(instant)` and tells the instant;
  // the command is in flight from the reading until it is queued.
  template <class Make>
  std::expected<CaptureControl::TimePoint, ControlSendError> send_now(Make&& make) const {
    InFlight flight(in_flight_.get());
    const auto at = std::chrono::steady_clock::now();
    if (auto sent = send(make(at)); !sent) return std::unexpected(std::move(sent.error()));
    return at;
  }

 private:
  friend std::pair<CaptureControlSender, CaptureControlReceiver> capture_control_channel();
  class InFlight {
   public:
    explicit InFlight(std::atomic<int>* count) : count_(count) {
      if (count_) count_->fetch_add(1);
    }
    ~InFlight() {
      if (count_) count_->fetch_sub(1);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    std::atomic<int>* count_;
  };

  core::Sender<CaptureControl> sender_;
  std::shared_ptr<std::atomic<int>> in_flight_;
};

class CaptureControlReceiver {
 public:
  CaptureControlReceiver() = default;

  // Whether a command has read its instant and is not queued yet. Asked before the channel is
  // emptied: when none was, whatever the channel did not hold then took its instant afterwards.
  bool in_flight() const { return in_flight_ && in_flight_->load() > 0; }
  std::expected<CaptureControl, core::TryRecvError> try_recv() const { return receiver_.try_recv(); }
  // For a Select.
  const core::Receiver<CaptureControl>& messages() const { return receiver_; }

 private:
  friend std::pair<CaptureControlSender, CaptureControlReceiver> capture_control_channel();
  core::Receiver<CaptureControl> receiver_;
  std::shared_ptr<std::atomic<int>> in_flight_;
};

}  // namespace orvel::recording
