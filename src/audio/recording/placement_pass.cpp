#include "audio/recording/placement_pass.h"

#include "audio/recording/capture_thread.h"
#include "audio/recording/resampler.h"

#include <algorithm>
#include <cmath>

namespace orvel::recording {

void StreamTiming::join(SteadyClock::time_point now, std::chrono::nanoseconds delay_now) {
  if (joined_at) return;
  joined_at = now;
  joined_delay = delay_now;
}

void StreamTiming::delivered(SteadyClock::time_point captured_at, std::int64_t frames, bool steps,
                             std::chrono::nanoseconds delay_now) {
  times.add(captured_at, frames, steps);
  delivered_at = delay_now;
  stall_flushed = false;
}

void StreamTiming::end() {
  input_ended = true;
  times.close();
}

std::int64_t StreamTiming::flush_if_stalled(std::chrono::nanoseconds delay_now, std::int64_t waiting,
                                            std::int64_t block) {
  // Audio is still inside the resampler though none waits before it: its filter's delay holds the
  // last of it back.
  const bool inside = !times.empty() && placement.end_input() < static_cast<double>(times.frames());
  if (stall_flushed || input_ended || !inside || MixHorizon(delay_now).waits_for(delivered_at, false)) return 0;
  const std::int64_t missing = std::max<std::int64_t>(block - waiting, 0) +
                               static_cast<std::int64_t>(StreamResampler::kBlockFrames + StreamResampler::kSincLength);
  times.add_filler(missing);
  stall_flushed = true;
  return missing;
}

std::int64_t StreamTiming::complete_last_block(std::int64_t waiting, std::int64_t block) {
  if (!input_ended || last_block_completed || waiting <= 0 || waiting >= block) return 0;
  last_block_completed = true;
  // A whole block, not just what the open one lacks: the resampler's ratio may still move and ask
  // for a frame more. What is left over after it is silence.
  times.add_filler(block);
  return block;
}

void MixHorizon::add(const StreamTiming& stream) {
  if (stream.times.empty()) {
    // Not delivered yet: for a while, the stem waits for its first audio.
    if (!stream.joined_at || stream.input_ended || delay_now_ - stream.joined_delay >= kFirstAudioWait) return;
    const auto wait_until = *stream.joined_at - kMixDelay;
    awaited_ = std::min(awaited_.value_or(wait_until), wait_until);
    return;
  }
  const auto newest_end = *stream.times.newest_end();
  newest_ = std::max(newest_.value_or(newest_end), newest_end);
  if (waits_for(stream.delivered_at, stream.input_ended)) {
    const auto ready = stream.times.at(stream.placement.end_input());
    awaited_ = std::min(awaited_.value_or(ready), ready);
  }
}

std::optional<SteadyClock::time_point> MixHorizon::instant() const {
  if (!newest_) return std::nullopt;
  const auto behind = *newest_ - kMixDelay;
  return awaited_ ? std::min(behind, *awaited_) : behind;
}

std::int64_t MixHorizon::until(const StemTimeline& timeline, std::int64_t written) const {
  const auto at = instant();
  if (!at) return written;
  return std::max(written, timeline.frame_from(*at));
}

}  // namespace orvel::recording
