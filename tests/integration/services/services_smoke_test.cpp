// Proves the private test services: the sine behind "mic" and a tone played into "speakers" are
// both heard, and a module loaded by a test shows up and goes away again.
#include <gtest/gtest.h>

#include <thread>

#include "support/pulse_fixture.h"
#include "support/wait.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

constexpr double kMicHz = 440;       // the sine behind "mic" (module-sine, a client on PipeWire)
constexpr double kSpeakerHz = 1000;  // what this test plays

class TestServices : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse_available()) << "no PulseAudio: run inside scripts/with-test-services";
  }
};

TEST_F(TestServices, tone_is_heard_in_mic_and_in_the_loopback_of_speakers) {
  TonePlayer tone("speakers", kSpeakerHz, 0.5f);
  // The tone is flowing before we listen.
  ASSERT_TRUE(wait_until([] { return tone_amplitude(record_source("speakers.monitor", 200ms), kSpeakerHz) > 0.05; }));

  struct Case {
    const char* source;
    double present_hz;
    double absent_hz;
  };
  for (const Case& c : {Case{"mic", kMicHz, kSpeakerHz}, Case{"speakers.monitor", kSpeakerHz, kMicHz}}) {
    SCOPED_TRACE(c.source);
    const std::vector<float> samples = record_source(c.source, 1s);
    EXPECT_GT(tone_amplitude(samples, c.present_hz), 0.05);
    EXPECT_LT(tone_amplitude(samples, c.absent_hz), 0.01);
  }
}

TEST_F(TestServices, a_loaded_module_adds_a_device_until_unloaded) {
  auto listed = [] { return pactl({"list", "short", "sinks"}).find("smoke_extra") != std::string::npos; };
  {
    PulseModule extra("module-null-sink", "sink_name=smoke_extra");
    EXPECT_TRUE(listed());
  }
  EXPECT_FALSE(listed());
}

}  // namespace
}  // namespace orvel::test
