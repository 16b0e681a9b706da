/*
 * Generates a test track of short sine bursts whose pitch cycles through kClickPitches values, and
 * finds those bursts again in recorded audio. ClickReference runs a parec child and a reader
 * thread that appends its samples and their arrival times under a mutex; clicks() then numbers
 * each burst heard, by spacing and pitch, and maps the number to a clock instant. place_clicks
 * matches the clicks in a file, stretch by stretch, to the nearest numbered reference click of the
 * same pitch. check_placement and click_coverage build on those matches to report missing,
 * misplaced and stray clicks, or the time a file lost.
 */
#include "support/click_track.h"

#include "support/pulse_fixture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <set>
#include <stdexcept>
#include <unistd.h>

namespace orvel::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr float kClickAmplitude = 0.5f;
// duration_cast truncates toward zero, so a fraction of a tick is dropped.
Clock::duration duration_of(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

// Pitch 0 is 600 Hz, 1 is 750 Hz and 2 is 900 Hz, so neighbouring pitches are 150 Hz apart.
double click_pitch_hz(int pitch) { return 600.0 + 150.0 * pitch; }

std::vector<float> click_track(double seconds, std::uint32_t rate) {
  // The length truncates: 1.5 s at 48000 Hz gives 72000 samples, all silent until a burst is
  // written over them.
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate), 0.0f);
  const auto burst = static_cast<std::size_t>(kClickSeconds * rate);
  // The interval's count is taken as milliseconds and multiplied before dividing, so 250 at 48000
  // Hz gives 12000 samples.
  const auto interval = static_cast<std::size_t>(rate) * kClickInterval.count() / 1000;
  // Only bursts that fit whole are written, so a last one that would run past the end is dropped.
  // Click n gets pitch n mod kClickPitches.
  for (std::size_t start = 0, n = 0; start + burst <= samples.size(); start += interval, ++n) {
    const double frequency = click_pitch_hz(static_cast<int>(n % kClickPitches));
    for (std::size_t i = 0; i < burst; ++i) {
      // A half-sine envelope rises from 0 to 1 at mid-burst and falls back, so the burst starts
      // and ends without a step. The tone's phase restarts at zero in each burst.
      const double envelope = std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(burst));
      samples[start + i] = kClickAmplitude * static_cast<float>(
                                                 envelope * std::sin(2 * std::numbers::pi * frequency * i / rate));
    }
  }
  return samples;
}

void add_hum(std::vector<float>& track) {
  for (std::size_t i = 0; i < track.size(); ++i) {
    // The 110 Hz tone is computed against kTestRate whatever rate the track was made at.
    track[i] += 0.01f * static_cast<float>(std::sin(2 * std::numbers::pi * 110.0 * static_cast<double>(i) / kTestRate));
  }
}

std::optional<double> first_sound_at(const std::vector<float>& file, std::uint32_t rate) {
  // Sound is the first sample above 0.002 in magnitude; index 24000 at 48000 Hz gives 0.5 s.
  const auto sound = std::find_if(file.begin(), file.end(), [](float x) { return std::fabs(x) > 0.002f; });
  if (sound == file.end()) return std::nullopt;
  return static_cast<double>(sound - file.begin()) / rate;
}

std::vector<FoundClick> find_clicks(const std::vector<float>& samples, std::uint32_t rate) {
  std::vector<FoundClick> found;
  const auto burst = static_cast<std::size_t>(kClickSeconds * rate);
  // After an onset, loud samples within half an interval are its own burst or tail and are
  // skipped.
  const auto quiet = static_cast<std::size_t>(rate) * kClickInterval.count() / 2000;
  std::optional<std::size_t> last;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // `last` is set for every onset, including those dropped below, so a click cut at sample 0
    // still silences the half interval after it.
    if (std::fabs(samples[i]) < kOnsetLevel || (last && i - *last < quiet)) continue;
    last = i;
    // A click cut by the file's start or end cannot be told.
    if (i == 0 || i + burst > samples.size()) continue;
    // The pitch is whichever of the kClickPitches frequencies tone_amplitude rates highest over
    // one burst from the onset. Ties keep the lower pitch, and pitch 0 is kept if every level is
    // 0.
    const std::vector<float> window(samples.begin() + static_cast<std::ptrdiff_t>(i),
                                    samples.begin() + static_cast<std::ptrdiff_t>(i + burst));
    int best = 0;
    double best_level = 0;
    for (int pitch = 0; pitch < kClickPitches; ++pitch) {
      const double level = tone_amplitude(window, click_pitch_hz(pitch), rate);
      if (level > best_level) best = pitch, best_level = level;
    }
    // The time is the onset's offset in seconds from the start of `samples`.
    found.push_back({static_cast<double>(i) / rate, best});
  }
  return found;
}

// parec records the source as raw mono float32 at kTestRate. The reader thread starts last because
// read_loop uses out_.
ClickReference::ClickReference(const std::string& source) : timeline_(kTestRate) {
  Tool child = start_tool({"parec", "--raw", "--device=" + source, "--format=float32le",
                             "--rate=" + std::to_string(kTestRate), "--channels=1",
                             "--latency-msec=" + std::to_string(kReferenceFragment.count())},
                            true);
  pid_ = child.pid;
  out_ = child.out;
  reader_ = std::thread([this] { read_loop(); });
}

// Once parec exits and its end of the pipe closes, read returns 0 and read_loop returns, which
// join waits for. Only then is out_ closed, so the reader never reads a closed descriptor.
// wait_tool then collects the child.
ClickReference::~ClickReference() {
  kill(pid_, SIGTERM);
  reader_.join();
  close(out_);
  wait_tool(pid_);
}

void ClickReference::read_loop() {
  std::vector<float> buffer(4096);
  std::size_t partial = 0;  // bytes of an incomplete sample kept at the buffer's start
  auto* bytes = reinterpret_cast<char*>(buffer.data());
  while (true) {
    // Reads land after any leftover bytes. A read that ends mid-float, say 4099 bytes, gives 1024
    // whole samples; the 3 bytes left over are moved to the front for the next read. EINTR is
    // retried, and end of file or any other error ends the thread.
    const ssize_t n = read(out_, bytes + partial, buffer.size() * sizeof(float) - partial);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // The arrival time is taken before locking, so waiting on the mutex does not delay the stamp
    // given to these `whole` samples.
    const auto now = Clock::now().time_since_epoch();
    const std::size_t total = partial + static_cast<std::size_t>(n);
    const std::size_t whole = total / sizeof(float);
    std::lock_guard lock(mutex_);
    samples_.insert(samples_.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(whole));
    timeline_.add(whole, now);
    partial = total - whole * sizeof(float);
    std::memmove(bytes, bytes + whole * sizeof(float), partial);
  }
}

// find_clicks runs over every sample on each call, under the lock, so the reader cannot append
// meanwhile.
std::map<long, Clock::time_point> ClickReference::clicks() const {
  std::lock_guard lock(mutex_);
  std::map<long, Clock::time_point> numbered;
  const auto found = find_clicks(samples_, kTestRate);
  if (found.empty()) return numbered;
  // Numbered from the first click heard: each one an interval after the last is the next number,
  // and has the next pitch. After silence longer than that (in a stretch the source delivered
  // nothing, or the player or the server held up: the track goes on later than the count says)
  // it is the next click of its pitch.
  const auto& runs = timeline_.runs();
  std::size_t run = 0;
  std::optional<long> last_n;
  double last_at = 0;
  for (const auto& click : found) {
    const auto sample = static_cast<std::size_t>(std::llround(click.at * kTestRate));
    std::size_t click_run = run;
    while (click_run + 1 < runs.size() && runs[click_run + 1].first <= sample) ++click_run;
    // With a 250 ms interval, a click 0.26 s after the last is 1.04 intervals later and becomes
    // the next number.
    const double intervals = (click.at - last_at) / seconds(kClickInterval);
    long n = 0;
    if (!last_n) {
      // The first click heard is numbered by its pitch alone.
      n = click.pitch;
    } else if (click_run == run && intervals < 1.5) {
      n = *last_n + std::lround(intervals);
      if (n % kClickPitches != click.pitch) {
        throw std::runtime_error(fmt::format("reference click {} has pitch {}", n, click.pitch));
      }
    } else {
      // Clicks never repeat a pitch: one of the last one's pitch is the rest of it, cut by the hole.
      if (click.pitch == *last_n % kClickPitches) continue;
      const int next_pitch = static_cast<int>((*last_n + 1) % kClickPitches);
      // With 3 pitches and a last number of 7 (pitch 1), the next pitch is 2; a pitch-0 click
      // becomes 7+1+(0-2+3)%3 = 9, and a pitch-2 click becomes 8.
      n = *last_n + 1 + (click.pitch - next_pitch + kClickPitches) % kClickPitches;
    }
    run = click_run;
    last_n = n;
    last_at = click.at;
    // A number seen twice keeps the later click's instant.
    numbered[n] = Clock::time_point(timeline_.time_of(sample));
  }
  return numbered;
}

std::optional<Clock::time_point> ClickReference::first_sound() const {
  std::lock_guard lock(mutex_);
  const auto loud = std::find_if(samples_.begin(), samples_.end(), [](float s) { return std::fabs(s) >= kOnsetLevel; });
  if (loud == samples_.end()) return std::nullopt;
  return Clock::time_point(timeline_.time_of(static_cast<std::size_t>(loud - samples_.begin())));
}

// Takes the last run that started at or before `after` and returns when its samples would end if
// played at kTestRate from its start. With a next run starting at sample 48000 and this one at 0,
// that is 1 s after its start. There is no result before the first run, or in the last run, which
// is still growing.
std::optional<Clock::time_point> ClickReference::silent_from(Clock::time_point after) const {
  std::lock_guard lock(mutex_);
  const auto& runs = timeline_.runs();
  const auto later = std::upper_bound(runs.begin(), runs.end(), after.time_since_epoch(),
                                      [](Clock::duration at, const ReadTimeline::Run& r) { return at < r.start; });
  if (later == runs.begin() || later == runs.end()) return std::nullopt;
  const auto& going_on = *std::prev(later);
  return Clock::time_point(going_on.start + duration_of(static_cast<double>(later->first - going_on.first) / kTestRate));
}

// A pitch mismatch thrown by clicks() is printed to stderr and becomes no value.
std::optional<std::map<long, Clock::time_point>> counted_clicks(const ClickReference& reference) {
  try {
    return reference.clicks();
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "the click count broke: %s\n", e.what());
    return std::nullopt;
  }
}

// True if the count failed, or if the highest-numbered click came after `instant`; false if no
// click was heard.
bool heard_after(const ClickReference& reference, Clock::time_point instant) {
  auto clicks = counted_clicks(reference);
  return !clicks || (!clicks->empty() && clicks->rbegin()->second > instant);
}

// Lateness is the actual spacing from the previous numbered click minus the spacing their numbers
// imply. Clicks 4 and 6, 520 ms apart with a 250 ms interval, add 20 ms. Early clicks and lateness
// up to 3 ms add nothing.
Clock::duration time_lost(const std::map<long, Clock::time_point>& clicks, Clock::time_point from,
                          Clock::time_point to) {
  constexpr Clock::duration kJitter = std::chrono::milliseconds(3);
  Clock::duration lost{};
  for (auto next = clicks.begin(); next != clicks.end(); ++next) {
    if (next == clicks.begin() || next->second <= from || next->second > to) continue;
    const auto last = std::prev(next);
    const auto late = next->second - last->second - (next->first - last->first) * kClickInterval;
    if (late > kJitter) lost += late;
  }
  return lost;
}

std::string ClickCoverage::describe() const {
  std::string text = fmt::format("{} of {} clicks missing, {:.3f} s lost", missing.size(), expected.size(), lost_seconds);
  if (!missing.empty()) text += fmt::format(" (first missing: click {})", missing.front());
  return text;
}

std::vector<PlacedClick> place_clicks(const std::map<long, Clock::time_point>& reference, const std::vector<float>& file,
                                      std::uint32_t rate, const std::vector<Stretch>& stretches) {
  std::vector<PlacedClick> placed;
  // Each stretch's part of the file is searched on its own (the last one runs to the file's end):
  // across a pause's place, the click cut there would hide one that follows within a click's quiet
  // span, or lend it its pitch and have it taken for a click from before the pause.
  std::size_t begin = 0;
  // The summed stretch durations give each stretch's end in the file: stretches of 2 s and 3 s at
  // 48000 Hz split at sample 96000, and the clamp keeps that end between `begin` and the file's
  // size.
  double covered = 0;
  for (std::size_t stretch = 0; stretch < stretches.size() && begin < file.size(); ++stretch) {
    covered += seconds(stretches[stretch].to - stretches[stretch].from);
    const std::size_t end = stretch + 1 == stretches.size()
                                ? file.size()
                                : std::clamp<std::size_t>(static_cast<std::size_t>(std::llround(covered * rate)), begin,
                                                          file.size());
    const std::vector<float> part(file.begin() + static_cast<std::ptrdiff_t>(begin),
                                  file.begin() + static_cast<std::ptrdiff_t>(end));
    for (const auto& click : find_clicks(part, rate)) {
      // The guessed instant is the stretch's start plus the click's offset within its part. On
      // equal distance the lower number is kept, since the map is walked in order and only a
      // strictly nearer click replaces it.
      const auto guess = stretches[stretch].from + duration_of(click.at);
      std::optional<long> best;
      for (const auto& [n, at] : reference) {
        if (n % kClickPitches != click.pitch) continue;
        if (!best || std::llabs((at - guess).count()) < std::llabs((reference.at(*best) - guess).count())) best = n;
      }
      if (best) {
        // `off` is the guess minus the reference instant, so it is positive when the file puts the
        // click later.
        placed.push_back({*best, static_cast<double>(begin) / rate + click.at, seconds(guess - reference.at(*best))});
      }
    }
    begin = end;
  }
  return placed;
}

std::string ClickPlacement::describe() const {
  std::string text = fmt::format("{} of {} clicks missing, {} misplaced, {} strays; the furthest {:.1f} ms off",
                                 missing.size(), expected.size(), misplaced.size(), strays.size(), worst * 1000);
  if (!missing.empty()) {
    text += fmt::format("; first missing: click {}", missing.front());
    if (const auto edge = missing_edges.find(missing.front()); edge != missing_edges.end()) {
      const auto& [stretch, begins, after] = edge->second;
      text += fmt::format(", {:.1f} ms {} stretch {} {}", std::fabs(after) * 1000, after < 0 ? "before" : "after",
                          stretch + 1, begins ? "began" : "ended");
    }
  }
  if (!misplaced.empty()) {
    text += fmt::format("; first misplaced: click {} by {:.1f} ms", misplaced.begin()->first, misplaced.begin()->second * 1000);
  }
  if (!strays.empty()) text += fmt::format("; first stray: click {}", strays.front());
  return text;
}

ClickPlacement check_placement(const std::map<long, Clock::time_point>& reference, const std::vector<float>& file,
                               std::uint32_t rate, const std::vector<Stretch>& stretches, double tolerance,
                               const std::function<bool(long)>& uncounted) {
  ClickPlacement placement;
  std::set<long> inside;
  for (const auto& [n, at] : reference) {
    if (uncounted(n)) continue;
    const bool within = std::any_of(stretches.begin(), stretches.end(),
                                    [&](const Stretch& s) { return at >= s.from && at + kClickLength <= s.to; });
    // A click is expected only if its whole length lies inside some stretch, so `stretches` is
    // non-empty whenever any click is expected.
    if (within) inside.insert(n), placement.expected.push_back(n);
  }
  // An expected click counts where the file holds it nearest to its instant.
  std::map<long, double> nearest;
  for (const auto& click : place_clicks(reference, file, rate, stretches)) {
    if (inside.contains(click.n)) {
      // When one number is placed more than once, the match with the smallest absolute offset is
      // kept. An unexpected, counted click is a stray each time it is placed.
      const auto [held, first] = nearest.emplace(click.n, click.off);
      if (!first && std::fabs(click.off) < std::fabs(held->second)) held->second = click.off;
    } else if (!uncounted(click.n)) {
      placement.strays.push_back(click.n);
    }
  }
  for (long n : placement.expected) {
    const auto held = nearest.find(n);
    if (held == nearest.end()) {
      placement.missing.push_back(n);
      // The nearest stretch edge starts as the first stretch's start and is replaced only by a
      // strictly nearer one, so ties keep the earlier edge.
      ClickPlacement::Edge edge{0, true, seconds(reference.at(n) - stretches.front().from)};
      for (std::size_t s = 0; s < stretches.size(); ++s) {
        for (const bool begins : {true, false}) {
          const double after = seconds(reference.at(n) - (begins ? stretches[s].from : stretches[s].to));
          if (std::fabs(after) < std::fabs(edge.after)) edge = {s, begins, after};
        }
      }
      placement.missing_edges[n] = edge;
      continue;
    }
    placement.offsets[n] = held->second;
    placement.worst = std::max(placement.worst, std::fabs(held->second));
    // `worst` covers every expected click found, while only those beyond the tolerance are
    // misplaced.
    if (std::fabs(held->second) > tolerance) placement.misplaced[n] = held->second;
  }
  return placement;
}

ClickCoverage click_coverage(const std::map<long, Clock::time_point>& reference, const std::vector<float>& file,
                             std::uint32_t rate, Clock::time_point started, Clock::time_point stopped) {
  ClickCoverage coverage;
  const auto click_length = duration_of(kClickSeconds);
  for (const auto& [n, at] : reference) {
    if (at >= started && at + click_length <= stopped) coverage.expected.push_back(n);
  }
  // Each click of the file is the reference click of its pitch nearest to where it would be if
  // the file began at the start; the file's place on the clock is the median of those matches.
  std::set<long> heard;
  std::vector<double> offsets;
  for (const auto& click : place_clicks(reference, file, rate, {{started, stopped}})) {
    // Matches more than 2 s off are dropped. The negated offset is the reference instant minus the
    // guess, that is, where the file's start lies on the recorded time.
    if (std::fabs(click.off) > 2.0) continue;
    heard.insert(click.n);
    offsets.push_back(-click.off);
    coverage.offsets[click.n] = offsets.back();
  }
  for (long n : coverage.expected) {
    if (!heard.contains(n)) coverage.missing.push_back(n);
  }
  const double length = static_cast<double>(file.size()) / rate;
  const double recorded = seconds(stopped - started);
  if (offsets.empty()) {
    coverage.lost_seconds = recorded;
    return coverage;
  }
  // nth_element picks the middle offset, the upper of the two middles for an even count. For a 10
  // s file with 12 s recorded and a start at 0.5 s, the covered time is min(10.5, 12) - 0.5 = 10
  // s, so 2 s are lost plus one interval per gap.
  std::nth_element(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(offsets.size() / 2), offsets.end());
  const double begins = offsets[offsets.size() / 2];
  coverage.begins = begins;
  const double covered = std::min(begins + length, recorded) - std::max(begins, 0.0);
  // A missing click inside the covered stretch is a gap of at least one interval.
  std::size_t gaps = 0;
  for (long n : coverage.missing) {
    const double at = seconds(reference.at(n) - started);
    // Only missing clicks strictly inside the file's span count as gaps; those outside it are
    // already lost as uncovered time.
    if (at > begins && at < begins + length) ++gaps;
  }
  coverage.lost_seconds = recorded - std::max(covered, 0.0) + static_cast<double>(gaps) * seconds(kClickInterval);
  return coverage;
}

}  // namespace orvel::test
