/*
 * Builds the control channel's two ends, which share one atomic count of commands in flight; a
 * plain send only forwards its message to the underlying sender.
 */
#include "audio/recording/capture_control.h"

namespace orvel::recording {

std::expected<void, ControlSendError> CaptureControlSender::send(CaptureControl message) const {
  return sender_.send(std::move(message));
}

std::pair<CaptureControlSender, CaptureControlReceiver> capture_control_channel() {
  auto [sender, receiver] = core::channel<CaptureControl>();
  // Starts at zero; only send_now raises it, from reading its instant until its message is queued.
  auto in_flight = std::make_shared<std::atomic<int>>(0);
  std::pair<CaptureControlSender, CaptureControlReceiver> ends;
  ends.first.sender_ = std::move(sender);
  ends.first.in_flight_ = in_flight;
  ends.second.receiver_ = std::move(receiver);
  ends.second.in_flight_ = std::move(in_flight);
  return ends;
}

}  // namespace orvel::recording
