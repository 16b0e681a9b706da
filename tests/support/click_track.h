// A click track for measuring what a recording kept: a short burst every 250 ms, click n at the
// pitch numbered n mod kClickPitches, so a click found in a file tells which click it is. A
// reference reader on the same source maps each click to the steady-clock instant it reached the
// source, so a file can be checked against the instants a recording started and stopped.
#pragma once

#include "support/read_timeline.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace orvel::test {

inline constexpr std::chrono::milliseconds kClickInterval{250};
inline constexpr int kClickPitches = 20;
inline constexpr double kClickSeconds = 0.015;
inline constexpr std::chrono::microseconds kClickLength{static_cast<long>(kClickSeconds * 1e6)};
// A span of the steady clock in seconds, as places in a file are told.
inline double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }
// A sound begins where the signal first rises above this.
inline constexpr float kOnsetLevel = 0.05f;

double click_pitch_hz(int pitch);
// `seconds` of the track at `rate`, mono.
std::vector<float> click_track(double seconds, std::uint32_t rate);
// A quiet hum under the clicks (of a track at kTestRate): the device always sounds, so the first
// sound in a file is where its audio begins, to the sample, even when the file starts with silence
// of its own.
void add_hum(std::vector<float>& track);
// Where the first sound of a file (at `rate`) stands, in seconds from its start; none in silence.
std::optional<double> first_sound_at(const std::vector<float>& file, std::uint32_t rate);

// One click found in a signal: where it begins (seconds from the signal's start) and its pitch.
struct FoundClick {
  double at = 0;
  int pitch = 0;
};
std::vector<FoundClick> find_clicks(const std::vector<float>& samples, std::uint32_t rate);

// How much a reference reader's stream gathers before the server sends it: what it may never get
// of a device that stops.
inline constexpr std::chrono::milliseconds kReferenceFragment{10};

// Reads a source from now until destroyed, with the steady-clock time of every read.
class ClickReference {
 public:
  explicit ClickReference(const std::string& source);
  ~ClickReference();
  ClickReference(const ClickReference&) = delete;
  ClickReference& operator=(const ClickReference&) = delete;

  // Every click heard so far, numbered from the first one, with the instant it reached the
  // source (the earliest any read could have delivered it). Across a stretch in which the source
  // delivered nothing or the track paused (its player or the server held up), the count goes on
  // by pitch.
  std::map<long, std::chrono::steady_clock::time_point> clicks() const;
  // The instant the first sound (of any kind) reached the source, once one has.
  std::optional<std::chrono::steady_clock::time_point> first_sound() const;
  // The instant the source stopped delivering for a while, for the stretch it was delivering at
  // `after`: that stretch's end, once a later one has begun.
  std::optional<std::chrono::steady_clock::time_point> silent_from(std::chrono::steady_clock::time_point after) const;

 private:
  void read_loop();
  pid_t pid_ = -1;
  int out_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  ReadTimeline timeline_;
};

// The reference's numbered clicks, or none when the count broke (a click an interval after the
// last one without the next pitch: misheard; told on stderr): there is nothing left to measure a
// recording of the same source against.
std::optional<std::map<long, std::chrono::steady_clock::time_point>> counted_clicks(const ClickReference& reference);
// Whether the reference heard a click after `instant`; with its count broken there is nothing to
// wait for.
bool heard_after(const ClickReference& reference, std::chrono::steady_clock::time_point instant);

// How much longer than the track's own intervals the clicks that reached the source between `from`
// and `to` took: time the source's device lost, the track going on after it (PipeWire's null
// devices drop the time its graph stood still, as it does for a while now and then on a busy
// machine). An interval within a few milliseconds of the track's is the reference's own jitter.
std::chrono::steady_clock::duration time_lost(const std::map<long, std::chrono::steady_clock::time_point>& clicks,
                                             std::chrono::steady_clock::time_point from,
                                             std::chrono::steady_clock::time_point to);

// A stretch of the clock a recording's file holds; a file holds its stretches one after the
// other (one from the start to the stop, more around pauses).
struct Stretch {
  std::chrono::steady_clock::time_point from, to;
};

// One click found in a file: the reference click it is (the nearest of its pitch to where the
// file puts it), where it stands in the file (seconds) and how much later than the reference's
// instant the file puts it (seconds).
struct PlacedClick {
  long n = 0;
  double at = 0;
  double off = 0;
};
std::vector<PlacedClick> place_clicks(const std::map<long, std::chrono::steady_clock::time_point>& reference,
                                      const std::vector<float>& file, std::uint32_t rate,
                                      const std::vector<Stretch>& stretches);

// How a file holds the clicks of a reference that fall wholly inside its stretches, each within
// `tolerance` of its instant, and none of the others.
struct ClickPlacement {
  std::vector<long> expected;  // clicks wholly inside a stretch, and counted
  std::vector<long> missing;   // of those, the ones the file lacks
  // Where each missing click reached its device against the nearest edge of a stretch (its
  // beginning: the start or a resume; its end: a pause or the stop), in seconds after that edge.
  struct Edge {
    std::size_t stretch = 0;
    bool begins = false;
    double after = 0;
  };
  std::map<long, Edge> missing_edges;
  std::map<long, double> misplaced;  // of those, the ones the file holds only further off, by how much
  std::map<long, double> offsets;    // of those, every one the file holds, by how much it is off (seconds)
  std::vector<long> strays;  // clicks outside every stretch (and counted) that the file holds anyway
  double worst = 0;          // how far off the furthest expected click the file holds stands
  bool holds_all() const { return missing.empty() && misplaced.empty() && strays.empty(); }
  std::string describe() const;
};
// `uncounted` tells the clicks a recording may or may not hold (cut at a stretch's edge, lost
// with a device); they are neither expected nor strays.
ClickPlacement check_placement(const std::map<long, std::chrono::steady_clock::time_point>& reference,
                               const std::vector<float>& file, std::uint32_t rate, const std::vector<Stretch>& stretches,
                               double tolerance, const std::function<bool(long)>& uncounted);

// What a recording kept of the clicks played between `started` and `stopped`.
struct ClickCoverage {
  std::vector<long> expected;  // clicks that reached the source wholly inside the recording
  std::vector<long> missing;   // of those, the ones the file lacks
  double lost_seconds = 0;     // recording time the file does not cover, start plus stop plus gaps
  std::optional<double> begins;  // where the file's first sample stands, seconds after the start
  // Each click the file holds, with where the file's first sample stands by that click alone.
  std::map<long, double> offsets;
  std::string describe() const;
};
// `file` is one channel of a recording (mono, at `rate`) that ran from `started` to `stopped`.
ClickCoverage click_coverage(const std::map<long, std::chrono::steady_clock::time_point>& reference,
                             const std::vector<float>& file, std::uint32_t rate,
                             std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point stopped);

}  // namespace orvel::test
