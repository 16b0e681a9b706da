// How libpulse's timing info of a record stream (pa_stream_update_timing_info) gives a snapshot:
//  - the server answers with its record queue's write_index (every byte the source has handed to
//    the stream) and read_index (every byte it has sent to the client), and source_usec: the
//    source's own latency plus the bytes on their way from the source to that queue. So the byte
//    at write_index was captured source_usec before the server answered.
//  - libpulse takes from read_index what the client's queue still holds when the answer arrives,
//    and adds what the client drops after; the answer comes after every byte sent before it, so
//    read_index is then the server's index of the client's next byte to read. The client's count
//    of the bytes it has read, plus write_index less read_index, is the snapshot's end_index.
//  - timestamp is the system clock's time (gettimeofday) when the server answered, when the two
//    clocks agree (the server's time lies between the request and the answer), else the request's
//    time plus half the round trip; its age at the answer turns it into a steady-clock instant.
//  - sink_usec (a monitor's sink latency) is left out: a monitor's audio counts as captured when
//    the sink renders it and hands it to the monitor, the earliest any reader of the monitor can
//    have it (libpulse's own stream time would count it when the sink plays it).
// pipewire-pulse (0.3.65) answers with the count its main loop last took from the graph (once a
// graph cycle: a quantum, 512 frames here), source_usec 0 and the time it answers: its snapshots are
// late by up to a quantum, and by as long as the graph or that loop stalls on a busy machine (the
// count stands still while the answers go on: 30 to 90 ms under `stress-ng --cpu 8`). It grants
// the fragment size asked for and sends whole fragments, those of a stall in a burst after it.
// A limit: the server's queue for a stream holds at most 4 MB (about 10 to 40 s of audio); audio
// that finds it full is dropped without a trace in the indices, so after a program held up longer
// than that the stamps of what the queue kept come out late by what was dropped.
// A snapshot is late, never early: by the time the server took after the snapshot before it read
// its clock, and for a monitor (whose latency the server gives as zero: the sink renders ahead of
// what it plays) by the time since the sink's last block, which the snapshot counts as just
// captured. How the clock copes: see kCaptureJumpThreshold.
#include "audio/recording/capture_clock.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace orvel::recording {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds abs(std::chrono::nanoseconds value) { return value < value.zero() ? -value : value; }

}  // namespace

CaptureClock::CaptureClock(std::uint64_t bytes_per_second, std::chrono::nanoseconds fragment, std::uint64_t frame_bytes)
    : bytes_per_second_(std::max<std::uint64_t>(bytes_per_second, 1)),
      fragment_(fragment),
      frame_bytes_(std::max<std::uint64_t>(frame_bytes, 1)) {}

std::chrono::nanoseconds CaptureClock::span(std::int64_t bytes) const {
  const auto rate = static_cast<std::int64_t>(bytes_per_second_);
  return std::chrono::nanoseconds(bytes / rate * 1'000'000'000 + bytes % rate * 1'000'000'000 / rate);
}

Clock::time_point CaptureClock::on(const Line& line, std::uint64_t index) const {
  return line.at + span(static_cast<std::int64_t>(index) - line.index);
}

std::chrono::nanoseconds CaptureClock::later_than(const Line& line, const Line& base) const {
  return line.at - on(base, static_cast<std::uint64_t>(line.index));
}

std::chrono::nanoseconds CaptureClock::correction(const Ramp& ramp, std::uint64_t index) const {
  if (index <= ramp.from) return ramp.value;
  const auto reach = span(static_cast<std::int64_t>(index - ramp.from)) * kCaptureSlewPpm / 1'000'000;
  return ramp.value + std::clamp(ramp.target - ramp.value, -reach, reach);
}

Clock::time_point CaptureClock::on(const Segment& segment, std::uint64_t index) const {
  return on(segment.base, index) + correction(segment.ramp, index);
}

std::vector<CaptureClock::Segment>::const_iterator CaptureClock::segment_after(std::uint64_t index) const {
  return std::upper_bound(segments_.begin(), segments_.end(), index,
                          [](std::uint64_t i, const Segment& segment) { return i < segment.from; });
}

const CaptureClock::Segment& CaptureClock::segment_for(std::uint64_t index) const {
  const auto after = segment_after(index);
  return after == segments_.begin() ? segments_.front() : *std::prev(after);
}

void CaptureClock::start_segment(std::uint64_t from, Line base) {
  from = std::max(from - from % frame_bytes_, cut_);
  while (!segments_.empty() && segments_.back().from >= from) segments_.pop_back();
  segments_.push_back({segments_.empty() ? 0 : from, base, Ramp{}});
  followed_.clear();  // measured against the segment's base
  on_time_.clear();
}

void CaptureClock::hold(std::uint64_t from, Clock::time_point now) {
  from = std::max(from, cut_);
  if (!held_from_) {
    held_from_ = from;
    held_since_ = now;
  } else {
    held_from_ = std::min(*held_from_, from);
  }
  held_until_ = std::max(held_until_, arrived_);
  urgent_ = true;
}

// Bytes from `from` to arrived_ that the latest snapshot does not cover: their newest byte must
// have been captured a little before it arrived, as the stamps put it. A little after it, and the
// stamps move back toward it (see arrived); far after it, or long before, and a snapshot decides.
void CaptureClock::check_arrivals(std::uint64_t from, Clock::time_point now) {
  if (segments_.empty() || arrived_ <= last_end_ || held_from_) return;
  const auto lag = arrived_at_ - on(segments_.back(), arrived_);
  const auto early = -std::chrono::nanoseconds(kCaptureJumpThreshold);
  if (lag > source_latency_ + fragment_ + kCaptureLateMargin || lag < early) {
    hold(from, now);
  }
}

// The newest byte was captured before it arrived: a bound on the stamps as good as a snapshot's.
void CaptureClock::bound_by_arrival() {
  Segment& current = segments_.back();
  const Line arrival{static_cast<std::int64_t>(arrived_), arrived_at_};
  const auto offset = later_than(arrival, current.base);
  if (offset - correction(current.ramp, arrived_) < -std::chrono::nanoseconds(kCaptureJumpThreshold)) return;
  if (!earliest_arrival_ || offset < later_than(*earliest_arrival_, current.base)) earliest_arrival_ = arrival;
  if (offset < current.ramp.target) {
    const std::uint64_t from = std::max(cut_, current.from);
    current.ramp = Ramp{from, correction(current.ramp, from), offset};
  }
}

// The stamps from `boundary` on go by `line`, the recent snapshots being `recent`.
void CaptureClock::jump(std::uint64_t boundary, const Line& line, std::vector<Line> recent) {
  recent_ = std::move(recent);
  earliest_arrival_.reset();
  unsure_.reset();
  start_segment(boundary, line);
}

// A jump ahead to `line` lies after every byte that arrived well before `line` puts it: those were
// captured before the time the device lost (what a server that stood still had sent before it
// stopped, still short of a chunk then).
std::uint64_t CaptureClock::after_arrived_before(std::uint64_t boundary, const Line& line) const {
  for (auto arrival = arrivals_.rbegin(); arrival != arrivals_.rend(); ++arrival) {
    const auto index = static_cast<std::uint64_t>(arrival->index);
    if (index <= boundary) break;
    if (arrival->index > line.index) continue;
    if (on(line, index) - captured(*arrival).at > kCaptureJumpThreshold) return index;
  }
  return boundary;
}

// A byte was captured before any byte after it arrived, however many bytes the device skipped in
// between: the arrivals since the snapshot's byte bound when it can have been captured.
CaptureClock::Line CaptureClock::bounded(Line line) const {
  for (auto arrival = arrivals_.rbegin(); arrival != arrivals_.rend() && arrival->index >= line.index; ++arrival) {
    line.at = std::min(line.at, arrival->at - span(arrival->index - line.index));
  }
  return line;
}

// The stamps move toward the earliest of the recent snapshots and arrivals, from the next byte to
// stamp on.
void CaptureClock::follow(const Line& line) {
  Segment& current = segments_.back();
  unsure_.reset();
  for (const auto& latest : {std::optional<Line>(line), std::exchange(earliest_arrival_, std::nullopt)}) {
    if (!latest) continue;
    if (recent_.size() == 2 * kCaptureRecent) recent_.erase(recent_.begin());
    recent_.push_back(*latest);
  }
  // Each earlier one taken forward by what the device has drifted since: a device whose clock
  // runs slow would otherwise have its stamps go by the oldest of them, early by that drift.
  const auto drifted = [&](const Line& other) {
    const auto since = std::chrono::duration<double>(line.at - other.at).count();
    return later_than(other, current.base) +
           std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(drift_ * since));
  };
  auto target = later_than(line, current.base);
  for (const auto& other : recent_) target = std::min(target, drifted(other));
  const std::uint64_t from = std::max(cut_, current.from);
  current.ramp = Ramp{from, correction(current.ramp, from), target};
  measure_drift(line.at, later_than(line, current.base));
}

// The drift: how far the earliest of the snapshots of the last kCaptureDriftSpan stands from the
// earliest of the span before it. Each is late by a little, but the earliest of a span's by about
// as little as the other's.
void CaptureClock::measure_drift(Clock::time_point at, std::chrono::nanoseconds offset) {
  followed_.push_back({at, offset});
  while (at - followed_.front().first > 2 * kCaptureDriftSpan) followed_.erase(followed_.begin());
  if (at - followed_.front().first < 2 * kCaptureDriftSpan - kCaptureRefresh) return;
  auto earlier = std::chrono::nanoseconds::max(), later = std::chrono::nanoseconds::max();
  for (const auto& [when, value] : followed_) {
    auto& earliest = at - when > kCaptureDriftSpan ? earlier : later;
    earliest = std::min(earliest, value);
  }
  if (earlier == std::chrono::nanoseconds::max() || later == std::chrono::nanoseconds::max()) return;
  const double drift = std::chrono::duration<double>(later - earlier).count() /
                       std::chrono::duration<double>(kCaptureDriftSpan).count();
  drift_ = std::clamp(drift, -kCaptureMaxDrift, kCaptureMaxDrift);
}

// Bytes wait until a trusted snapshot covers them.
void CaptureClock::release_if_covered(std::uint64_t end, Clock::time_point now) {
  if (!held_from_ || unsure_ || first_ > 0) return;
  if (end >= held_until_) {
    held_from_.reset();
    urgent_ = false;
    check_arrivals(held_until_, now);
  } else {
    urgent_ = true;  // taken before the waiting bytes reached the server: ask again
  }
}

// A snapshot that put the bytes later than the stamps waits for the bytes after it: when they
// arrived sooner than it allows (a server that counted its audio late), it was no gap.
void CaptureClock::recheck_unsure(Clock::time_point now) {
  if (!unsure_ || unsure_->index >= static_cast<std::int64_t>(arrived_)) return;
  *unsure_ = bounded(*unsure_);
  if (abs(unsure_->at - on(segments_.back(), static_cast<std::uint64_t>(unsure_->index))) > kCaptureJumpThreshold) return;
  const Line checked = *unsure_;
  follow(checked);
  release_if_covered(static_cast<std::uint64_t>(checked.index), now);
}

// Counts the arrivals in a row that come later than the stamps allow for; once there are enough,
// the next snapshot decides whether the device's time slipped (see kCaptureSlip).
void CaptureClock::watch_slip(std::uint64_t from, Clock::time_point now) {
  const Line arrival{static_cast<std::int64_t>(arrived_), arrived_at_};
  if (arrived_at_ - on(segments_.back(), arrived_) - source_latency_ <= kCaptureSlip) {
    end_slip_watch();
    if (on_time_.size() == kCaptureSlipArrivals) on_time_.erase(on_time_.begin());
    on_time_.push_back(arrival);
    return;
  }
  if (!slip_from_) {
    slip_from_ = std::max(from, cut_);
    slip_since_ = now;
  }
  if (slip_late_.size() == kCaptureArrivalsKept) slip_late_.erase(slip_late_.begin());
  slip_late_.push_back(arrival);
  if (++slip_arrivals_ < kCaptureSlipArrivals || slip_check_) return;
  slip_check_ = true;
  hold(cut_, now);
}

void CaptureClock::end_slip_watch() {
  slip_from_.reset();
  slip_arrivals_ = 0;
  slip_late_.clear();
}

// Late arrivals that came together are a program held up (a busy machine's scheduler), not a
// device that slipped: a slipped device's audio still comes at its pace, a fragment at a time.
// Those that came with the first are left out: a graph that stalled sends what it owes at once,
// then goes on at its pace.
bool CaptureClock::paced_slip() const {
  if (slip_late_.size() < 2) return false;
  auto first = slip_late_.begin();
  while (std::next(first) != slip_late_.end() && std::next(first)->at - slip_late_.front().at < fragment_ / 2) ++first;
  if (std::next(first) == slip_late_.end()) return false;
  const auto came_over = slip_late_.back().at - first->at;
  return came_over >= span(slip_late_.back().index - first->index) - fragment_;
}

// A slip is a step: the later half of the late arrivals, at their earliest, stand later than the
// last arrivals that came on time did at theirs by most of a cycle. A device whose clock runs slow
// falls behind the stamps a little at a time instead, and the stamps follow it by its drift, not by
// steps. Not the first of the late arrivals: a fragment that came just past kCaptureSlip by chance
// can lead them, and the slip that followed went unfollowed (pipewire-pulse: 19 ms early for
// 160 ms). Not the arrivals just before the late ones: after a hold-up those are a burst, as late.
bool CaptureClock::stepped_slip() const {
  const Segment& current = segments_.back();
  const auto lateness = [&](const Line& arrival) {
    return arrival.at - on(current, static_cast<std::uint64_t>(arrival.index));
  };
  auto after = Clock::duration::max();
  const auto later_half = slip_late_.begin() + static_cast<std::ptrdiff_t>(slip_late_.size() / 2);
  for (auto arrival = later_half; arrival != slip_late_.end(); ++arrival) after = std::min(after, lateness(*arrival));
  if (on_time_.empty()) return true;
  auto before = Clock::duration::max();
  for (const auto& arrival : on_time_) before = std::min(before, lateness(arrival));
  return after - before > kCaptureSlip / 2;
}

// The arrivals showed a slip and the snapshot `line` agrees. A byte was captured before any later
// byte arrived (less the source's latency), so each stretch of the late audio goes by the earliest
// of the arrivals (and the snapshot) from its own on: a device that slipped twice among them steps
// twice, instead of all of it going by the earliest and what followed the second slip standing
// early by it. Returns the move, as the newest audio's stamps show it.
SnapshotOutcome CaptureClock::follow_slip(const Line& line) {
  const Segment before = segments_.back();
  std::vector<std::pair<std::uint64_t, Line>> stretches;  // from which byte, by which line; newest first
  Line earliest = line;
  for (std::size_t i = slip_late_.size(); i-- > 0;) {
    const Line by = captured(slip_late_[i]);
    if (later_than(by, earliest) < Clock::duration::zero()) earliest = by;
    const std::uint64_t from = i == 0 ? *slip_from_ : static_cast<std::uint64_t>(slip_late_[i - 1].index);
    stretches.emplace_back(from, earliest);
  }
  std::reverse(stretches.begin(), stretches.end());
  jump(std::max(cut_, stretches.front().first), stretches.front().second, {});
  Line kept = stretches.front().second;
  for (const auto& [from, by] : stretches) {
    if (later_than(by, kept) <= kCaptureSlip) continue;
    start_segment(from, by);
    kept = by;
  }
  recent_ = {kept};
  return {SnapshotEffect::Jumped, kept.at - on(before, static_cast<std::uint64_t>(kept.index)),
          std::max(cut_, *slip_from_), true};
}

void CaptureClock::arrived(std::uint64_t end, Clock::time_point now) {
  if (end <= arrived_) return;
  const std::uint64_t from = arrived_;
  const auto silent_for = now - arrived_at_;
  arrived_ = end;
  arrived_at_ = now;
  if (arrivals_.size() == kCaptureArrivalsKept) arrivals_.erase(arrivals_.begin());
  arrivals_.push_back({static_cast<std::int64_t>(end), now});
  if (segments_.empty()) {
    hold(from, now);  // the first audio waits for the first snapshot
    return;
  }
  if (held_from_ && first_ == 0 && silent_for >= kCaptureSnapshotWait) {
    // Bytes waited through a stretch in which the stream delivered nothing (a suspended source
    // answers no usable snapshot): they go with the estimate, and what came after the stretch
    // waits for a snapshot of its own instead of going out with them on the old count.
    held_from_.reset();
    unsure_.reset();
    hold(from, now);
    return;
  }
  recheck_unsure(now);
  if (!held_from_) bound_by_arrival();
  watch_slip(from, now);
  check_arrivals(from, now);
}

SnapshotOutcome CaptureClock::snapshot(const CaptureSnapshot& snapshot) {
  in_flight_ = false;
  spaced_ = false;
  source_latency_ = snapshot.source_latency;
  const Line line = bounded({static_cast<std::int64_t>(snapshot.end_index), snapshot.at - snapshot.source_latency});
  SnapshotOutcome outcome;
  bool checked_slip = false;

  if (segments_.empty() || estimated_ || first_ > 0) {
    // The first reference: the earliest of the first few snapshots, taken a little apart, while
    // the first audio waits.
    if (first_ == 0) recent_.clear();
    recent_.push_back(line);
    for (auto& other : recent_) other = bounded(other);
    Line earliest = line;
    for (const auto& other : recent_) {
      if (later_than(other, earliest) < Clock::duration::zero()) earliest = other;
    }
    start_segment(cut_, earliest);
    estimated_ = false;
    unsure_.reset();
    earliest_arrival_.reset();
    first_ = recent_.size() < kCaptureFirstSnapshots ? recent_.size() : 0;
    if (first_ > 0) {
      hold(cut_, snapshot.at);
      spaced_ = true;
    }
    outcome.effect = SnapshotEffect::First;
  } else {
    Segment& current = segments_.back();
    // How much later than the stamps a snapshot puts its byte.
    const auto offset_of = [&](const Line& other) {
      return std::chrono::nanoseconds(other.at - on(current, static_cast<std::uint64_t>(other.index)));
    };
    const auto offset = offset_of(line);
    outcome.offset = offset;
    checked_slip = std::exchange(slip_check_, false);
    const bool slipped = checked_slip && paced_slip() && stepped_slip() && offset > kCaptureSlip && offset <= kCaptureJumpThreshold;
    if (slipped) {
      outcome = follow_slip(line);
    } else if (abs(offset) > kCaptureJumpThreshold) {
      // Where the jump lies: after the bytes the previous snapshot vouched for, and at the first of
      // the bytes that arrived late when they wait (those after a gap do).
      std::uint64_t boundary = std::max(cut_, last_end_);
      if (held_from_ && *held_from_ <= snapshot.end_index) boundary = std::max(boundary, *held_from_);
      if (unsure_) *unsure_ = bounded(*unsure_);
      const bool same_way = unsure_ && (offset_of(*unsure_) > offset.zero()) == (offset > offset.zero());
      // Ahead, the bytes after the first snapshot must have arrived no sooner than it allows.
      const bool checked = offset < offset.zero() || (unsure_ && unsure_->index < static_cast<std::int64_t>(arrived_));
      if (same_way && !checked) {
        // The first one waits for its arrivals.
        urgent_ = true;
        spaced_ = true;
        outcome.effect = SnapshotEffect::Unsure;
      } else if (!same_way) {
        unsure_ = line;
        unsure_boundary_ = boundary;
        hold(boundary, snapshot.at);
        spaced_ = true;
        outcome.effect = SnapshotEffect::Unsure;
      } else {
        // The earlier of the two.
        const Line chosen = offset_of(*unsure_) < offset ? *unsure_ : line;
        outcome.offset = offset_of(chosen);
        outcome.boundary = std::max(unsure_boundary_, cut_);
        if (offset > offset.zero()) outcome.boundary = after_arrived_before(outcome.boundary, chosen);
        outcome.effect = SnapshotEffect::Jumped;
        // Whether a late arrival puts its audio earlier than the chosen snapshot does.
        const auto arrivals_bound = [&] {
          return std::any_of(slip_late_.begin(), slip_late_.end(), [&](const Line& arrival) {
            return later_than(captured(arrival), chosen) < Clock::duration::zero();
          });
        };
        const bool led_up =
            slip_from_ && (*slip_from_ < outcome.boundary || (*slip_from_ == outcome.boundary && arrivals_bound()));
        if (offset > offset.zero() && led_up && *slip_from_ >= on_time_end_ && paced_slip()) {
          // The arrivals came late at the audio's pace before it did (a graph that stalled more
          // than once): the time was lost from where they began, not from where the audio came
          // late enough to wait, and each stretch of it goes by the arrivals that end after it.
          // So too where they began with it, when they allow some of it less than the snapshot:
          // a stall that grew over 80 ms put all of it by its end, the first stretches up to 25 ms
          // late. Not before the end of the latest snapshot that found the audio on its stamps.
          outcome = follow_slip(chosen);
        } else {
          jump(outcome.boundary, chosen, {*unsure_, line});
        }
      }
    } else {
      follow(line);
      if (abs(offset) <= kCaptureSlip) on_time_end_ = snapshot.end_index;
    }
  }
  // A jump still to confirm may need the late arrivals for its boundary.
  if ((checked_slip && outcome.effect != SnapshotEffect::Unsure) || outcome.effect == SnapshotEffect::Jumped) {
    end_slip_watch();
  }
  last_end_ = std::max(last_end_, snapshot.end_index);
  release_if_covered(snapshot.end_index, snapshot.at);
  return outcome;
}

bool CaptureClock::wants_snapshot(Clock::time_point now) const {
  if (in_flight_) return false;
  if (urgent_) return !last_request_ || !spaced_ || now - *last_request_ >= 2 * fragment_;
  if (arrived_ == 0) return false;
  return !last_request_ || (now - *last_request_ >= kCaptureRefresh && arrived_at_ > *last_request_);
}

void CaptureClock::requested(Clock::time_point now) {
  last_request_ = now;
  in_flight_ = true;
  urgent_ = false;
}

void CaptureClock::answered() {
  in_flight_ = false;
  // Asked again, but not at once: a source that is not running answers the same for a while.
  spaced_ = true;
  if (held_from_ || unsure_) urgent_ = true;
}

std::optional<ChunkStamp> CaptureClock::stamp(std::uint64_t index, std::uint64_t bytes, Clock::time_point now) {
  if (slip_waits(now) && index + bytes > *slip_from_) return std::nullopt;
  if (held_from_ && index + bytes > *held_from_) {
    if (now - held_since_ < kCaptureSnapshotWait) return std::nullopt;
    // No usable answer in time: what waited goes with the best estimate.
    held_from_.reset();
    unsure_.reset();
    first_ = 0;
    urgent_ = false;
  }
  if (segments_.empty()) {
    // Never a snapshot: the newest byte counts as captured when it arrived, until one comes.
    start_segment(cut_, Line{static_cast<std::int64_t>(arrived_), arrived_at_});
    estimated_ = true;
  }
  const Segment& segment = segment_for(index);
  ChunkStamp stamped{on(segment, index), bytes, index > 0 && segment.from == index};
  if (const auto next = segment_after(index); next != segments_.end() && next->from < index + bytes) {
    stamped.bytes = next->from - index;
  }
  cut_ = std::max(cut_, index + stamped.bytes);
  while (segments_.size() > 1 && segments_[1].from <= cut_) segments_.erase(segments_.begin());
  return stamped;
}

bool CaptureClock::slip_waits(Clock::time_point now) const {
  return slip_from_ && now - slip_since_ < kCaptureSnapshotWait;
}

bool CaptureClock::holding(Clock::time_point now) const { return held_from_.has_value() || slip_waits(now); }

Clock::time_point CaptureClock::estimate(std::uint64_t index) const {
  if (segments_.empty()) return on(Line{static_cast<std::int64_t>(arrived_), arrived_at_}, index);
  return on(segment_for(index), index);
}

}  // namespace orvel::recording
