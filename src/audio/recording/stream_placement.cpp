#include "audio/recording/stream_placement.h"

#include "audio/recording/resampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvel::recording {

namespace {

using Duration = SteadyClock::duration;

double seconds(Duration duration) { return std::chrono::duration<double>(duration).count(); }

Duration frames_duration(double frames, std::uint32_t rate) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(frames / rate));
}

// The ratio follows a stream's placement error with a proportional-integral loop: about three
// seconds to settle, so a stamp's jitter moves the pitch by a fraction of a cent while a clock
// 1,000 ppm off is followed within a few milliseconds. Errors under a millisecond leave the ratio
// alone, so a stream in place keeps its exact nominal ratio.
constexpr double kLoopRate = 0.3;  // rad/s
constexpr double kProportional = 2 * kLoopRate;
constexpr double kIntegral = kLoopRate * kLoopRate;
constexpr double kDeadband = 0.001;  // s
constexpr double kMaxIntegral = 0.003;

}  // namespace

// ---- DelayClock ----------------------------------------------------------------------------

void DelayClock::tick(SteadyClock::time_point wall) {
  if (last_) now_ += std::min<std::chrono::nanoseconds>(wall - *last_, longest_step_);
  last_ = wall;
}

// ---- StemTimeline ----------------------------------------------------------------------------

void StemTimeline::pause(SteadyClock::time_point at) {
  if (paused()) return;
  at = std::max(at, started_at_);
  if (!pauses_.empty()) at = std::max(at, *pauses_.back().end);
  pauses_.push_back({at, std::nullopt});
}

void StemTimeline::resume(SteadyClock::time_point at) {
  if (!paused()) return;
  pauses_.back().end = std::max(at, pauses_.back().begin);
}

std::pair<Duration, const StemTimeline::Pause*> StemTimeline::paused_before(SteadyClock::time_point instant) const {
  Duration paused{};
  for (const auto& pause : pauses_) {
    if (pause.begin > instant) break;
    if (!pause.end || instant < *pause.end) return {paused, &pause};
    paused += *pause.end - pause.begin;
  }
  return {paused, nullptr};
}

std::optional<double> StemTimeline::frame_at(SteadyClock::time_point instant) const {
  if (instant < started_at_) return std::nullopt;
  const auto [paused, inside] = paused_before(instant);
  if (inside) return std::nullopt;
  return seconds(instant - started_at_ - paused) * rate_;
}

double StemTimeline::frames_until(SteadyClock::time_point instant) const {
  if (instant < started_at_) return 0.0;
  const auto [paused, inside] = paused_before(instant);
  if (inside) instant = inside->begin;
  return seconds(instant - started_at_ - paused) * rate_;
}

std::optional<SteadyClock::time_point> StemTimeline::resumes_after(SteadyClock::time_point instant) const {
  if (instant < started_at_) return started_at_;
  const auto [paused, inside] = paused_before(instant);
  if (inside) return inside->end;
  return instant;
}

std::optional<SteadyClock::time_point> StemTimeline::pauses_after(SteadyClock::time_point instant) const {
  for (const auto& pause : pauses_) {
    if (pause.begin > instant) return pause.begin;
  }
  return std::nullopt;
}

// ---- CaptureTimes ----------------------------------------------------------------------------

CaptureTimes::Chunk CaptureTimes::make_chunk(SteadyClock::time_point captured_at, std::int64_t frames, bool filler,
                                             bool steps) const {
  const Duration offset = captured_at.time_since_epoch() - frames_duration(static_cast<double>(frames_), device_rate_);
  return {frames_, frames, offset, filler, steps};
}

void CaptureTimes::add(SteadyClock::time_point captured_at, std::int64_t frames, bool steps) {
  if (frames <= 0) return;
  chunks_.push_back(make_chunk(captured_at, frames, false, steps));
  frames_ += frames;
  newest_end_ = captured_at + frames_duration(static_cast<double>(frames), device_rate_);
}

void CaptureTimes::add_filler(std::int64_t frames) {
  if (frames <= 0 || !newest_end_) return;
  chunks_.push_back(make_chunk(*newest_end_, frames, true, false));
  frames_ += frames;
}

bool CaptureTimes::filler(double index) const { return chunks_[chunk_of(index)].filler; }

std::optional<SteadyClock::time_point> CaptureTimes::newest_end() const { return newest_end_; }

std::int64_t CaptureTimes::lookahead_end(std::size_t first) const {
  return chunks_[first].first + static_cast<std::int64_t>(kLookahead.count()) * device_rate_ / 1000;
}

std::pair<Duration, Duration> CaptureTimes::offsets_before(std::size_t first) const {
  Duration earliest = Duration::max(), latest = Duration::min();
  const std::int64_t back = 2 * chunks_[first].first - lookahead_end(first);
  // By iterator: each placement walks the kLookahead on either side, and indexing a deque costs
  // several times the comparison.
  for (auto chunk = chunks_.begin() + static_cast<std::ptrdiff_t>(first); !chunk->steps && chunk != chunks_.begin();) {
    --chunk;
    if (chunk->first < back || chunk->filler) break;
    earliest = std::min(earliest, chunk->offset);
    latest = std::max(latest, chunk->offset);
  }
  return {earliest, latest};
}

std::size_t CaptureTimes::chunk_of(double index) const {
  // The last chunk that begins at or before `index` (the first one for an index before it).
  auto after = std::upper_bound(chunks_.begin(), chunks_.end(), index,
                                [](double i, const Chunk& chunk) { return i < static_cast<double>(chunk.first); });
  return after == chunks_.begin() ? 0 : static_cast<std::size_t>(after - chunks_.begin()) - 1;
}

SteadyClock::time_point CaptureTimes::at(double index) const {
  const std::size_t first = chunk_of(index);
  const auto reach = lookahead_end(first);
  Duration earliest = chunks_[first].offset;
  for (auto chunk = chunks_.begin() + static_cast<std::ptrdiff_t>(first + 1);
       chunk != chunks_.end() && chunk->first < reach && !chunk->filler; ++chunk) {
    earliest = std::min(earliest, chunk->offset);
  }
  // The stamps before it bound it too while the device captured without a break in between; a
  // break shows as all the later stamps at least a jump later.
  const Duration before = offsets_before(first).first;
  if (before != Duration::max() && earliest - before < StreamPlacement::kJumpThreshold) {
    earliest = std::min(earliest, before);
  }
  return SteadyClock::time_point(earliest + frames_duration(index, device_rate_));
}

bool CaptureTimes::settled(double index) const {
  const std::size_t first = chunk_of(index);
  const auto reach = lookahead_end(first);
  for (std::size_t i = first + 1; i < chunks_.size() && chunks_[i].first < reach; ++i) {
    if (chunks_[i].filler) return true;
  }
  return frames_ >= reach;
}

bool CaptureTimes::agree_within(double index, SteadyClock::duration lateness) const {
  const std::size_t first = chunk_of(index);
  const auto reach = lookahead_end(first);
  Duration earliest = Duration::max(), latest = Duration::min();
  std::size_t count = 0;
  for (std::size_t i = first; i < chunks_.size() && chunks_[i].first < reach && !chunks_[i].filler; ++i, ++count) {
    earliest = std::min(earliest, chunks_[i].offset);
    latest = std::max(latest, chunks_[i].offset);
  }
  // A handful of stamps could agree by chance.
  return count >= kFewestToAgree && 2 * (latest - earliest) < (lateness < Duration::zero() ? -lateness : lateness);
}

bool CaptureTimes::steadier_than(double index, SteadyClock::duration lateness) const {
  const auto [earliest, latest] = offsets_before(chunk_of(index));
  return earliest == Duration::max() || latest - earliest < (lateness < Duration::zero() ? -lateness : lateness);
}

std::int64_t CaptureTimes::next_boundary(double index) const {
  const Chunk& chunk = chunks_[chunk_of(index)];
  const std::int64_t end = chunk.first + chunk.frames;
  return static_cast<double>(end) > index ? end : std::numeric_limits<std::int64_t>::max();
}

void CaptureTimes::forget_before(double index) {
  // The stamps of kLookahead before it still bound what follows.
  const double keep_from = index - static_cast<double>(kLookahead.count()) * device_rate_ / 1000;
  while (chunks_.size() > 1 && static_cast<double>(chunks_.front().first + chunks_.front().frames) <= keep_from) {
    chunks_.pop_front();
  }
}

// ---- StreamPlacement -------------------------------------------------------------------------

StreamPlacement::StreamPlacement(std::uint32_t device_rate, std::uint32_t recording_rate)
    : recording_rate_(recording_rate),
      nominal_ratio_(static_cast<double>(recording_rate) / static_cast<double>(device_rate)),
      front_input_(-StreamResampler::kDelayFrames),
      end_input_(front_input_) {}

double StreamPlacement::next_ratio() {
  if (next_frame_ && front_error_) {
    // Where the next block would start against where its input belongs: the front's error, plus
    // how far the queued blocks' ratios have already moved it.
    const double queued_input = end_input_ - front_input_;
    const double error = *front_error_ + static_cast<double>(queued_) - queued_input * nominal_ratio_;
    // A jump still in the queue is no error for the ratio to follow.
    if (std::fabs(error) < seconds(kJumpThreshold) * recording_rate_) {
      correct_towards(error, static_cast<double>(StreamResampler::kBlockFrames) / recording_rate_);
    }
  }
  return correction_ == 0.0 ? nominal_ratio_ : nominal_ratio_ * (1.0 - correction_);
}

void StreamPlacement::correct_towards(double error_frames, double block_seconds) {
  const double error = error_frames / recording_rate_;
  const double outside = std::copysign(std::max(std::fabs(error) - kDeadband, 0.0), error);
  integral_ = std::clamp(integral_ + kIntegral * outside * block_seconds, -kMaxIntegral, kMaxIntegral);
  if (outside == 0.0 && std::fabs(integral_) < 2e-6) {
    integral_ = 0.0;
    correction_ = 0.0;
    return;
  }
  correction_ = std::clamp(kProportional * outside + integral_, -kMaxCorrection, kMaxCorrection);
}

void StreamPlacement::resampled(std::size_t frames, double step) {
  if (frames == 0) return;
  blocks_.push_back({frames, step});
  queued_ += frames;
  end_input_ += static_cast<double>(frames) * step;
}

StreamPlacement::Run StreamPlacement::front(const CaptureTimes& times, const StemTimeline& timeline) {
  const Block& block = blocks_.front();
  const auto captured = times.at(front_input_);
  // A run ends where the stream's chunk does: the next chunk may follow a stretch without audio.
  const double to_boundary = static_cast<double>(times.next_boundary(front_input_)) - front_input_;
  std::size_t frames = block.frames;
  if (to_boundary / block.step < static_cast<double>(frames)) {
    frames = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(to_boundary / block.step)));
  }
  // The run ends where recording stops or goes on again: output frames up to `instant`.
  const auto end_at = [&](SteadyClock::time_point instant) {
    const double until = seconds(instant - captured) * recording_rate_ / nominal_ratio_ / block.step;
    frames = std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(until)), 1, frames);
  };
  const auto place = timeline.frame_at(captured);
  if (times.filler(front_input_)) return {Run::Kind::Omit, 0, frames, 0};
  if (!place) {
    if (const auto resumes = timeline.resumes_after(captured)) end_at(*resumes);
    return {Run::Kind::Omit, 0, frames, 0};
  }
  const auto pauses = timeline.pauses_after(captured);
  if (pauses) end_at(*pauses);
  const auto whole = StemTimeline::whole_frame(*place);
  std::int64_t at = next_frame_.value_or(whole);
  const double threshold = seconds(kJumpThreshold) * recording_rate_;
  const auto paused_since = placed_capture_ ? timeline.pauses_after(*placed_capture_) : std::nullopt;
  if (next_frame_ && paused_since && *paused_since <= captured && *place > static_cast<double>(*next_frame_)) {
    // The stream stopped before a pause and the pause took the rest of its stall out of the stem:
    // what is left of it may be shorter than a jump, but nothing of the stream stands in it.
    at = std::max(*next_frame_, whole);
  } else if (next_frame_ && whole > *next_frame_ && times.steps_at(front_input_)) {
    // The capture clock found that the device skipped time here: its word, not the stamps' spread.
    at = whole;
  } else if (next_frame_ && std::fabs(static_cast<double>(*next_frame_) - *place) > threshold) {
    const bool ahead = *place > static_cast<double>(*next_frame_);
    const double off = *place - static_cast<double>(*next_frame_);
    const auto lateness = frames_duration(off, recording_rate_);
    if ((times.settled(front_input_) || (times.closed() ? times.agree_within(front_input_, lateness) : ahead)) &&
        times.steadier_than(front_input_, lateness)) {
      at = whole;
    }
  }
  if (pauses) {
    // Before a pause the stem ends at the pause's place, which the mix reaches while paused. What
    // would go past it (a stream placed a little late, a frame's rounding) is left out: it would
    // hold up the paused audio behind it until the resume.
    const std::int64_t room = timeline.frame_from(*pauses) - at;
    if (room <= 0) return {Run::Kind::Omit, 0, frames, 0};
    frames = std::min(frames, static_cast<std::size_t>(room));
  }
  front_capture_ = captured;
  front_error_ = static_cast<double>(at) - *place;
  return {Run::Kind::Place, at, frames, next_frame_ ? at - *next_frame_ : 0};
}

void StreamPlacement::consume(const Run& run, std::size_t frames) {
  const Run::Kind kind = run.kind;
  if (kind == Run::Kind::Place) {
    next_frame_ = run.at + static_cast<std::int64_t>(frames);
    placed_capture_ = front_capture_;
  }
  // The queue's front moved: its error is measured again at the next placement.
  if (kind == Run::Kind::Omit) front_error_.reset();
  while (frames > 0 && !blocks_.empty()) {
    Block& block = blocks_.front();
    const std::size_t taken = std::min(frames, block.frames);
    front_input_ += static_cast<double>(taken) * block.step;
    if (front_error_) *front_error_ += static_cast<double>(taken) * (1.0 - block.step * nominal_ratio_);
    block.frames -= taken;
    queued_ -= taken;
    frames -= taken;
    if (block.frames == 0) blocks_.pop_front();
  }
}

}  // namespace orvel::recording
