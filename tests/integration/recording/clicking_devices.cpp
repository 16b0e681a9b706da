/*
 * Plays the click track into both devices and waits until each reference hears it, then collects
 * both references' counted clicks together.
 */
#include "clicking_devices.h"

#include "support/wait.h"

#include <stdexcept>

namespace orvel::test {

ClickingDevices::ClickingDevices(double seconds) : ClickingDevices(click_track(seconds, kTestRate)) {}

ClickingDevices::ClickingDevices(const std::vector<float>& track)
    : into_microphone("mic_feed", track), into_output("speakers", track) {
  const auto hearing = [](const ClickReference& reference) {
    return wait_until([&] { return heard_after(reference, std::chrono::steady_clock::now() - std::chrono::seconds(2)); });
  };
  // The output is waited on only once the microphone was heard; either wait timing out throws, so
  // no fixture exists without both tracks heard.
  if (!hearing(heard_by_microphone) || !hearing(heard_by_output)) throw std::runtime_error("the click tracks are not heard");
}

std::optional<HeardClicks> heard_clicks(const ClickingDevices& devices) {
  auto microphone = counted_clicks(devices.heard_by_microphone);
  auto output = counted_clicks(devices.heard_by_output);
  // One failed count drops both, so a caller never gets one device's clicks without the other's.
  if (!microphone || !output) return std::nullopt;
  return HeardClicks{std::move(*microphone), std::move(*output)};
}

}  // namespace orvel::test
