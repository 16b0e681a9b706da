// When the audio server's record streams come into being, as `pactl subscribe` tells it: a
// recorder's stream on a device gets no audio captured before then, and when that is depends on
// how busy the machine is.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

namespace orvel::test {

// How much later than a record stream's announce its first audio may stand on a reference reader's
// clock. PulseAudio: the stream's first audio is the block the source delivers after it joined, and
// the server holds every stream's audio back for rewinds, so the reference dates it later than the
// source delivered it: up to about 50 ms on a busy machine. pipewire-pulse feeds a new stream only
// once its format is settled with the graph: 30 to 100 ms after the announce, 250 ms once on a busy
// machine. Either way the recorder kept all its stream got, from the first byte.
std::chrono::milliseconds server_join_slack();

class RecordStreamWatch {
 public:
  // Watches from now on (once the server has said anything to it).
  RecordStreamWatch();
  ~RecordStreamWatch();
  RecordStreamWatch(const RecordStreamWatch&) = delete;
  RecordStreamWatch& operator=(const RecordStreamWatch&) = delete;

  // When the first record stream of the process `pid` on `source` that still runs came into
  // being (no earlier than said); waits until the watch has seen it, none when it never does.
  std::optional<std::chrono::steady_clock::time_point> opened(pid_t pid, const std::string& source) const;
  // From when that stream holds everything its source captured: its announce and the join slack.
  std::optional<std::chrono::steady_clock::time_point> joined(pid_t pid, const std::string& source) const;

 private:
  void read_loop();
  void stop();
  std::optional<std::chrono::steady_clock::time_point> seen_opened(pid_t pid, const std::string& source) const;
  pid_t pid_ = -1;
  int out_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  bool heard_ = false;
  std::map<std::uint32_t, std::chrono::steady_clock::time_point> created_;  // by source output
};

}  // namespace orvel::test
