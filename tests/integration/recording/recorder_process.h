// The recorder in a process of its own (recording_probe in its command mode), for what a test
// cannot do to itself: hold it, or read its memory. Owned: killed with the test whatever happens.
#pragma once

#include "recorder_harness.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace orvel::test {

class RecorderProcess {
 public:
  // With a client configuration, the probe's audio library reads it (PULSE_CLIENTCONFIG).
  explicit RecorderProcess(const std::optional<std::filesystem::path>& client_config = std::nullopt);
  ~RecorderProcess();
  RecorderProcess(const RecorderProcess&) = delete;
  RecorderProcess& operator=(const RecorderProcess&) = delete;

  pid_t pid() const { return pid_; }

  // When a command ("start", "pause", "resume", "stop") took effect, from its sending to its
  // answer; the start's stem; a pause's or resume's instant as its answer tells it, and that
  // instant less the elapsed time it tells: for a take's first pause, exactly the instant the
  // stem's first frame stands for, which the start tells only to the millisecond.
  struct Effect : CommandEffect {
    std::string stem;
    std::optional<CommandEffect> counted;
    std::optional<std::chrono::steady_clock::time_point> count_from;
  };
  Effect command(const std::string& name);
  // A command in two steps, for a probe that is held in between.
  void send(const std::string& name);
  Effect effect(const std::string& name);
  // Whether it ended well after the stop.
  bool exited();
  // Its peak resident memory so far (VmHWM) and its resident memory now (VmRSS), in bytes.
  struct Memory {
    std::uint64_t peak = 0, resident = 0;
  };
  Memory memory() const;

 private:
  // One line of the probe's output, waited for until the test's patience runs out.
  std::string answer();
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// Stops a process for `how_long`, then lets it go on.
void hold(pid_t pid, std::chrono::steady_clock::duration how_long);
// Audio captured this long before a recorder was held may still be on its way to it: the audio held
// for it runs from then to a while after it goes on.
inline constexpr std::chrono::milliseconds kHeldBackBefore{500};

}  // namespace orvel::test
