#include "support/read_timeline.h"

#include <algorithm>
#include <iterator>

namespace orvel::test {
namespace {

using Clock = ReadTimeline::Clock;
// A read whose audio comes this much later than its run's count says follows a stretch in which
// the source delivered nothing. A read that comes late on a busy machine only sets a run going
// that its later reads bring back to its true place.
constexpr Clock::duration kRunBreak = std::chrono::milliseconds(100);
// A sample reached the source before any read that delivered it or a later one: the reads of the
// second after it bound the instant. Only those: a source whose clock slips (a PipeWire graph that
// missed cycles on a busy machine) delivers later audio later than the count says, so the reads of
// a whole run would put what came before the slip early. Where its run ends sooner (the device
// stopped), the run's last second of reads bound it: the few reads after it may all have come late
// on a busy machine, and no later one can show it.
constexpr Clock::duration kBoundWindow = std::chrono::seconds(1);
// A loss (the graph stood still) shows as a step: every read of the run after one came at least
// kLossStep later than the count says against it, over at least kLossSpan on the clock, as reads
// in real time do. Those from that one back would put what came after the loss early. A reader
// held up on a busy machine brings its backlog in a burst of reads at once: late by as much but
// over no time, and the reads before it still bound what they held.
constexpr Clock::duration kLossStep = std::chrono::milliseconds(3);
constexpr Clock::duration kLossSpan = std::chrono::milliseconds(100);

Clock::duration duration_of(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

void ReadTimeline::add(std::size_t samples, Clock::duration at) {
  if (samples == 0) return;
  const std::size_t first = reads_.empty() ? 0 : reads_.back().end;
  const std::size_t end = first + samples;
  // The newest sample reached the source no later than `at`: the earliest such bound over a run's
  // reads places its first sample. One that puts it well after the run's place follows a stretch
  // without audio, and begins a run of its own.
  const auto bound = [&](std::size_t run_first) {
    return at - duration_of(static_cast<double>(end - 1 - run_first) / rate_);
  };
  reads_.push_back({end, at});
  if (runs_.empty() || bound(runs_.back().first) > runs_.back().start + kRunBreak) {
    runs_.push_back({first, bound(first)});
  } else {
    runs_.back().start = std::min(runs_.back().start, bound(runs_.back().first));
  }
}

Clock::duration ReadTimeline::time_of(std::size_t sample) const {
  // The read that delivered it: there is one for every sample.
  const auto read_of = [&](std::size_t s) {
    return std::upper_bound(reads_.begin(), reads_.end(), s, [](std::size_t t, const Read& read) { return t < read.end; });
  };
  const auto first = read_of(sample);
  auto at = first->at;
  // A read before the sample's own bounds it as where the count goes on from it.
  const auto bound_by = [&](const Read& read) {
    const double after = static_cast<double>(read.end) - 1.0 - static_cast<double>(sample);
    at = std::min(at, read.at - duration_of(after / rate_));
  };
  for (auto read = first; read != reads_.end() && read->at <= first->at + kBoundWindow; ++read) bound_by(*read);
  const auto next_run = std::upper_bound(runs_.begin(), runs_.end(), sample,
                                         [](std::size_t s, const Run& run) { return s < run.first; });
  if (next_run == runs_.end()) return at;
  // The run's first and last reads (the last: before the read that began the next run).
  const auto run_first = read_of(std::prev(next_run)->first), last = std::prev(read_of(next_run->first));
  if (last->at >= first->at + kBoundWindow) return at;
  // The least offset of the reads after the one the walk back has reached, to the run's last.
  auto later = offset(*first);
  for (auto read = first; read != last;) later = std::min(later, offset(*++read));
  for (auto read = first; read != run_first && std::prev(read)->at >= last->at - kBoundWindow;) {
    --read;
    // A loss between this read and the sample: the reads from here back would put it early by the loss.
    if (offset(*read) + kLossStep <= later && last->at - std::next(read)->at >= kLossSpan) break;
    bound_by(*read);
    later = std::min(later, offset(*read));
  }
  return at;
}

Clock::duration ReadTimeline::offset(const Read& read) const {
  return read.at - duration_of(static_cast<double>(read.end) / rate_);
}

}  // namespace orvel::test
