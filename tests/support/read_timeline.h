// When each sample of a source reached it, told from when each read of it came: a read that
// delivered a sample (or a later one) bounds its instant. The reads fall into runs, stretches the
// source delivered without a break.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvel::test {

class ReadTimeline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReadTimeline(std::uint32_t rate) : rate_(rate) {}

  // A read of `samples` more (none: nothing to tell) that came at `at`.
  void add(std::size_t samples, Clock::duration at);
  // The instant `sample` (one delivered so far) reached the source: the earliest any read could
  // have delivered it.
  Clock::duration time_of(std::size_t sample) const;

  // One stretch the source delivered without a break: its first sample and that sample's steady
  // time. A source that delivers nothing for a while (suspended) starts a new one after it.
  struct Run {
    std::size_t first = 0;
    Clock::duration start{};
  };
  const std::vector<Run>& runs() const { return runs_; }

 private:
  // The samples so far, and when they had come.
  struct Read {
    std::size_t end = 0;
    Clock::duration at{};
  };
  // How much later than the count says a read came: a loss (a graph that stood still) raises it
  // for every read after it.
  Clock::duration offset(const Read& read) const;
  std::uint32_t rate_;
  std::vector<Read> reads_;
  std::vector<Run> runs_;
};

}  // namespace orvel::test
