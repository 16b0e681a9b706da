// When each byte of a record stream was captured, from the audio server's timing snapshots of the
// stream. Pure bookkeeping: the capture thread feeds it the stream's byte count as audio arrives
// and the snapshots it asked for, and asks it for the capture instant of each chunk's first byte.
//
// A snapshot says which byte of the stream the source had just handed over at a known instant
// (capture_clock.cpp explains how libpulse's timing info gives that). Between snapshots the bytes
// follow at the stream's byte rate, so audio the server held back for a held-up program (a burst)
// keeps the times it was captured at, and the stamps of the bytes jump ahead of their count only
// where the device really captured nothing (a suspended source): there a later snapshot finds the
// bytes later than the count says.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace orvel::recording {

struct CaptureSnapshot {
  // When the server took it, on this program's steady clock.
  std::chrono::steady_clock::time_point at;
  // In the stream's own byte count (every byte the client read, holes included): the end of what
  // the source had handed to the stream by `at`, i.e. what the client had read plus what the
  // server still held for it.
  std::uint64_t end_index = 0;
  // How long before `at` the byte at end_index was captured: the source's latency plus what was
  // on its way from the source to the stream's queue (the timing info's source_usec).
  std::chrono::nanoseconds source_latency{0};
};

// What a snapshot did to the clock, for the log.
enum class SnapshotEffect : std::uint8_t {
  First,     // the first reference
  Followed,  // within kCaptureJumpThreshold of the stamps: they slew toward the recent snapshots
  Unsure,    // a jump, waiting for the next snapshot to confirm it
  Jumped,    // a confirmed jump: the stamps from `boundary` on moved by `offset`
};

struct SnapshotOutcome {
  SnapshotEffect effect = SnapshotEffect::Followed;
  std::chrono::nanoseconds offset{0};  // the snapshot's stamps less the clock's (Jumped: the move)
  std::uint64_t boundary = 0;          // Jumped: the first byte that moved
  // Jumped: each stretch of late audio went by the arrivals after it (a slip), not all of it by
  // the snapshots; the log tells which placed a click that stands off.
  bool by_arrivals = false;
};

// A snapshot is never early, but often late by up to a few milliseconds, more on a busy machine:
// the server takes its time after the snapshot, and a monitor hands its sink's audio over a block
// at a time, each byte counting as captured when the snapshot sees it. So the first reference is
// the earliest of kCaptureFirstSnapshots snapshots (the first audio waits for them), and from then
// on the stamps follow the earliest of the last kCaptureRecent snapshots, and of the arrivals
// between them (a byte is captured before it arrives), slewing toward it at most kCaptureSlewPpm
// of the audio's length: 0.1 ms from one 20 ms chunk to the next, while the device's clock and the
// system's differ by far less. Only the last few count: over a longer stretch a device whose clock
// runs slow would have its stamps follow its oldest, earliest, snapshot, early by the drift since.
// A snapshot further off than kCaptureJumpThreshold, confirmed by the
// next (taken two fragments later, to be of another block), moves them at once: a gap ahead, or a
// wrong reference back. A byte was captured before any later byte arrived, so the arrivals bound
// every snapshot, and a jump ahead also waits for the bytes after its first snapshot: pipewire-pulse
// answers with a count that stands still while its graph or main loop stalls, stamped with the
// time it answers, which would otherwise look like a gap. A jump ahead that arrivals late at the
// audio's pace led up to (a graph that stalled again and again) starts where they began, each
// stretch going by the arrivals after it, as a slip does.
inline constexpr std::chrono::milliseconds kCaptureJumpThreshold{30};
inline constexpr std::size_t kCaptureFirstSnapshots = 3;
inline constexpr std::size_t kCaptureRecent = 3;
// How many of the latest arrivals bound a snapshot (a second of 20 ms fragments and more).
inline constexpr std::size_t kCaptureArrivalsKept = 64;
inline constexpr std::int64_t kCaptureSlewPpm = 5000;
// Audio that keeps coming later than the stamps allow for: when each of kCaptureSlipArrivals
// arrivals in a row comes more than kCaptureSlip after the stamps put it (beyond the source's
// latency) and they came at the audio's pace, not together, the device's time slipped (a PipeWire
// graph that missed cycles on a busy machine), and a snapshot that agrees moves the stamps at once,
// from where the late arrivals began. Until an
// arrival on time or a snapshot decides, the late audio waits (at most kCaptureSnapshotWait), so
// none of it goes out early by the slip. Ten 20 ms fragments: one of them ends with a graph cycle,
// so on time they would not all look late. A slip is a whole number of graph cycles: 5.3 ms each
// while a reader of 10 ms fragments shares the graph (256 frames at 48 kHz), 10.7 ms otherwise.
// The bound lies below one cycle; above it, the stamps kept a slip of a cycle (early by it) until
// the snapshots from before it aged out of the recent ones, seconds later.
inline constexpr std::chrono::milliseconds kCaptureSlip{4};
inline constexpr std::size_t kCaptureSlipArrivals = 10;
// New audio whose newest byte the stamps put further back than the snapshot's source latency,
// a fragment and this margin (or kCaptureJumpThreshold after the moment it arrived) waits for a
// snapshot that covers it.
inline constexpr std::chrono::milliseconds kCaptureLateMargin{50};
// A device's clock drifts against the system's (up to kCaptureMaxDrift, 2,000 ppm, is followed):
// measured between the snapshots of the latest kCaptureDriftSpan and those of the one before.
inline constexpr std::chrono::seconds kCaptureDriftSpan{10};
inline constexpr double kCaptureMaxDrift = 0.002;
// While audio comes steadily, a fresh snapshot this often.
inline constexpr std::chrono::milliseconds kCaptureRefresh{1000};
// Audio waits for a covering snapshot at most this long; then it goes with the best estimate.
inline constexpr std::chrono::milliseconds kCaptureSnapshotWait{1000};

// The stamp of a chunk about to be cut.
struct ChunkStamp {
  std::chrono::steady_clock::time_point at;  // when its first byte was captured
  // How many of the bytes asked for it covers: a chunk ends where the clock moved its stamps, so
  // that each side of the move goes by its own.
  std::uint64_t bytes = 0;
  // The clock moved its stamps at its first byte (a slip or a jump it decided on): the stamps of
  // the audio before it say nothing of when it was captured.
  bool steps = false;
};

class CaptureClock {
 public:
  using Clock = std::chrono::steady_clock;

  // `fragment`: how much audio the server gathers before it sends it; `frame_bytes`: a frame's
  // size (the stamps move only between frames).
  CaptureClock(std::uint64_t bytes_per_second, std::chrono::nanoseconds fragment, std::uint64_t frame_bytes);

  // The stream's byte count has reached `end` (bytes read so far), the newest at `now`.
  void arrived(std::uint64_t end, Clock::time_point now);
  // Whether to ask the server for a snapshot now; `requested` says one was asked for at `now`.
  bool wants_snapshot(Clock::time_point now) const;
  void requested(Clock::time_point now);
  // The answer: a snapshot, or none usable (a failure, or one taken while the stream's source was
  // not running, which says nothing of when its audio was captured).
  SnapshotOutcome snapshot(const CaptureSnapshot& snapshot);
  void answered();

  // The stamp of byte `index`, the first of at most `bytes` about to be cut as one chunk; none
  // while some of them wait for a snapshot (checked at `now`: after kCaptureSnapshotWait they go
  // with the best estimate). A stamped chunk is final: later corrections start after it.
  std::optional<ChunkStamp> stamp(std::uint64_t index, std::uint64_t bytes, Clock::time_point now);
  // The best estimate for byte `index` regardless (a stream that is stopping flushes with it).
  Clock::time_point estimate(std::uint64_t index) const;

  // Whether bytes wait for a snapshot at `now`, or for a slip the late arrivals show to be
  // decided (a stream that stops waits for either, or its last audio goes out early by the slip).
  bool holding(Clock::time_point now) const;

 private:
  // Byte `index` was captured at `at`; the bytes after it follow at the byte rate.
  struct Line {
    std::int64_t index = 0;
    Clock::time_point at;
  };
  // A correction of a segment's stamps: `value` at byte `from`, moving toward `target` at
  // kCaptureSlewPpm of the audio after it.
  struct Ramp {
    std::uint64_t from = 0;
    std::chrono::nanoseconds value{0};
    std::chrono::nanoseconds target{0};
  };
  struct Segment {
    std::uint64_t from = 0;  // the segment holds from this byte on, up to the next one's
    Line base;               // the earliest of the snapshots it began with
    Ramp ramp;
  };

  std::chrono::nanoseconds span(std::int64_t bytes) const;
  Clock::time_point on(const Line& line, std::uint64_t index) const;
  // How much later than `base` puts the byte of `line`, `line` puts it.
  std::chrono::nanoseconds later_than(const Line& line, const Line& base) const;
  // Where an arrival puts its byte: when it came, less the source's latency.
  Line captured(const Line& arrival) const { return {arrival.index, arrival.at - source_latency_}; }
  std::chrono::nanoseconds correction(const Ramp& ramp, std::uint64_t index) const;
  Clock::time_point on(const Segment& segment, std::uint64_t index) const;
  // The first segment that begins after byte `index`, and the one `index` falls in.
  std::vector<Segment>::const_iterator segment_after(std::uint64_t index) const;
  const Segment& segment_for(std::uint64_t index) const;
  void start_segment(std::uint64_t from, Line base);
  void jump(std::uint64_t boundary, const Line& line, std::vector<Line> recent);
  std::uint64_t after_arrived_before(std::uint64_t boundary, const Line& line) const;
  void hold(std::uint64_t from, Clock::time_point now);
  void check_arrivals(std::uint64_t from, Clock::time_point now);
  void bound_by_arrival();
  Line bounded(Line line) const;
  void follow(const Line& line);
  void measure_drift(Clock::time_point at, std::chrono::nanoseconds target);
  void release_if_covered(std::uint64_t end, Clock::time_point now);
  void recheck_unsure(Clock::time_point now);
  void watch_slip(std::uint64_t from, Clock::time_point now);
  void end_slip_watch();
  // The late audio waits for the slip watch to decide (for at most kCaptureSnapshotWait).
  bool slip_waits(Clock::time_point now) const;
  bool paced_slip() const;
  bool stepped_slip() const;
  SnapshotOutcome follow_slip(const Line& line);

  std::uint64_t bytes_per_second_;
  std::chrono::nanoseconds fragment_;
  std::uint64_t frame_bytes_;
  std::vector<Segment> segments_;  // by `from`; empty until the first snapshot
  bool estimated_ = false;         // the reference is a guess from arrivals, not from a snapshot
  std::size_t first_ = 0;          // how many first snapshots have come, while more are to come
  std::uint64_t arrived_ = 0;
  Clock::time_point arrived_at_{};
  std::uint64_t cut_ = 0;          // the first byte not yet stamped
  std::uint64_t last_end_ = 0;     // end_index of the latest snapshot
  std::uint64_t on_time_end_ = 0;  // and of the latest that found the audio on its stamps
  std::chrono::nanoseconds source_latency_{0};
  std::optional<std::uint64_t> held_from_;
  std::uint64_t held_until_ = 0;   // a snapshot must cover this far to release the held bytes
  Clock::time_point held_since_{};
  // The latest snapshots since the segment began, each with the earliest arrival before it
  // (arrived_ at arrived_at_ is a bound too: the stamps may not put a byte after its arrival).
  std::vector<Line> recent_;
  std::optional<Line> earliest_arrival_;  // since the latest snapshot
  std::optional<Line> unsure_;     // a jump seen once, awaiting confirmation
  std::uint64_t unsure_boundary_ = 0;
  std::vector<Line> arrivals_;     // the latest, to bound snapshots by
  // The snapshots followed in this segment (how much later than its base each put its byte), and
  // the drift they show: seconds the device's audio falls behind its count per second, positive
  // for a clock that runs slow.
  std::vector<std::pair<Clock::time_point, std::chrono::nanoseconds>> followed_;
  double drift_ = 0.0;
  // Arrivals in a row later than the stamps allow for: from which byte, how many.
  std::optional<std::uint64_t> slip_from_;
  std::size_t slip_arrivals_ = 0;
  std::vector<Line> slip_late_;    // those arrivals, in order
  Clock::time_point slip_since_{};  // when the first of those arrived
  bool slip_check_ = false;        // the next snapshot decides on a slip
  std::vector<Line> on_time_;  // the latest arrivals that came as the stamps allow, for a slip's step
  std::optional<Clock::time_point> last_request_;
  bool in_flight_ = false;
  bool urgent_ = false;            // a snapshot is wanted before the next refresh is due
  bool spaced_ = false;            // the next request waits two fragments after the latest
};

}  // namespace orvel::recording
