// A PulseAudio daemon of the test's own whose microphone and output both play a click track, each
// with a reference reader that tells when every click reached its device, already hearing them.
#pragma once

#include "private_pulse.h"
#include "support/click_track.h"
#include "support/pulse_fixture.h"

#include <chrono>
#include <optional>
#include <vector>

namespace orvel::test {

struct ClickingDevices {
  // Clicks for `seconds`, into the microphone "mic" and the output "speakers".
  explicit ClickingDevices(double seconds);
  // `track` (a click track, mono at kTestRate) into both.
  explicit ClickingDevices(const std::vector<float>& track);

  PrivatePulse pulse;
  FedMicrophone microphone{pulse};
  ClickReference heard_by_microphone{"mic"}, heard_by_output{"speakers.monitor"};
  SoundPlayer into_microphone, into_output;
};

// Both references' clicks, or none when either count broke (told on stderr).
struct HeardClicks {
  std::map<long, std::chrono::steady_clock::time_point> microphone, output;
};
std::optional<HeardClicks> heard_clicks(const ClickingDevices& devices);

}  // namespace orvel::test
