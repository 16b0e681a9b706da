// How long the window goes without a frame around a recording's start, against a status call.
// In the real program's window (offline screen, "mic" and "speakers" chosen), a counter in the
// page's top left corner is repainted at every animation frame. A real click on "Ready to Record"
// (an X event, through xdotool) starts a recording; the longest stretch without a frame from the
// click to 0.5 s after the start's answer is that start's figure. The peer is a `status_recording`
// call made from the page: the longest stretch from the call to 0.5 s after its answer. Each round
// makes one call and one start, then stops and waits for the stop's processing to end.
//   start_frames_probe <program> <rounds>
// Prints a line per measurement:
//   status <longest gap ms> answered <ms>
//   start <longest gap ms> answered <ms> gaps <each gap over 50 ms>
// where a gap reads <length>@<ms from the click> c<ms the page's thread ran>q<ms it waited for a
// core>: a gap the thread spent running is the page's own work, one spent waiting is the load's.
// Run inside the test services (a display, PulseAudio with "mic" and "speakers").
#include "offline_recorder_page.h"
#include "support/webdriver.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {
using orvel::test::WebDriverSession;
using std::chrono::system_clock;

// Injected once: the counter, the frames' times, the click and the start's answer. The bridge
// object is frozen; its message handler is not, so the answer to `start_recording` is timed there.
// Gaps are told with their ends in epoch milliseconds, [from,to], for the thread's figures.
constexpr const char* kInstrument = R"js(
  if (window.__frames) return 1;
  const times = [];
  const counter = document.createElement('div');
  counter.setAttribute('aria-hidden', 'true');
  counter.style.cssText = 'position:fixed;left:2px;top:2px;z-index:2147483647;font:10px monospace;color:#0f0;pointer-events:none';
  document.body.appendChild(counter);
  let count = 0;
  const frame = () => {
    times.push(performance.now());
    counter.textContent = String(++count);
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const marks = { click: 0, answer: 0, normalized: 0 };
  addEventListener('mousedown', () => (marks.click = performance.now()), true);
  const handler = window.webkit.messageHandlers.orvel;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (text) => {
    const reply = post(text);
    if (JSON.parse(text).cmd === 'start_recording') reply.then(() => (marks.answer = performance.now()));
    return reply;
  };
  window.__ORVEL__.listen('recording-normalized', () => (marks.normalized = performance.now()));
  const epoch = (at) => Math.round(performance.timeOrigin + at);
  // The longest stretch of [from, to] without a frame, and every stretch over 50 ms.
  const gaps = (from, to) => {
    let previous = from, longest = 0;
    const long = [];
    for (const at of [...times, to]) {
      if (at <= from) continue;
      const end = Math.min(at, to);
      longest = Math.max(longest, end - previous);
      if (end - previous > 50)
        long.push(Math.round(end - previous) + '@' + Math.round(previous - from) + '[' + epoch(previous) + ',' + epoch(end) + ']');
      previous = end;
      if (at >= to) break;
    }
    return { longest: Math.round(longest), long };
  };
  window.__frames = { marks, gaps };
  return 1;
)js";

// The page's thread (the web process's main thread): how long it has run and waited for a core,
// sampled every 2 ms while a start is measured.
class ThreadSampler {
 public:
  explicit ThreadSampler(pid_t thread) : path_("/proc/" + std::to_string(thread) + "/task/" + std::to_string(thread) + "/schedstat") {
    worker_ = std::thread([this] {
      while (running_) {
        std::ifstream in(path_);
        Sample sample{std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::now().time_since_epoch()).count()};
        in >> sample.run_ns >> sample.queued_ns;
        samples_.push_back(sample);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~ThreadSampler() { stop(); }
  void stop() {
    running_ = false;
    if (worker_.joinable()) worker_.join();
  }
  // `text` with each [from,to] replaced by what the thread did in it (call after stop()).
  std::string annotate(std::string text) const {
    for (auto open = text.find('['); open != std::string::npos && !samples_.empty(); open = text.find('[', open + 1)) {
      const auto comma = text.find(',', open), close = text.find(']', open);
      const auto& from = at(std::stoll(text.substr(open + 1, comma - open - 1)));
      const auto& to = at(std::stoll(text.substr(comma + 1, close - comma - 1)));
      text.replace(open, close - open + 1,
                   " c" + std::to_string((to.run_ns - from.run_ns) / 1000000) + "q" +
                       std::to_string((to.queued_ns - from.queued_ns) / 1000000));
    }
    return text;
  }

 private:
  struct Sample {
    long long at_ms = 0;
    long long run_ns = 0;
    long long queued_ns = 0;
  };
  const Sample& at(long long ms) const {
    for (const auto& sample : samples_)
      if (sample.at_ms >= ms) return sample;
    return samples_.back();
  }

  const std::string path_;
  std::vector<Sample> samples_;
  std::atomic<bool> running_{true};
  std::thread worker_;
};

// The first line `command` prints.
std::string first_line(const std::string& command) {
  std::string line;
  if (FILE* out = popen(command.c_str(), "r")) {
    char buffer[128] = {};
    if (std::fgets(buffer, sizeof buffer, out)) line.assign(buffer, std::strcspn(buffer, "\n"));
    pclose(out);
  }
  return line;
}

// A real click at the middle of the first element matching `selector`.
bool click(WebDriverSession& session, const std::string& window, const std::string& selector) {
  const auto at = session.execute("const e = document.querySelector('" + selector +
                                  "'); if (!e) return null; const r = e.getBoundingClientRect();"
                                  "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
  if (!at.is_array() || at.size() != 2) return false;
  return std::system(("xdotool mousemove --window " + window + " " + std::to_string(at[0].get<int>()) + " " +
                      std::to_string(at[1].get<int>()) + " click 1")
                         .c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: start_frames_probe <program> <rounds>\n";
    return 2;
  }
  const int rounds = std::atoi(argv[2]);
  WebDriverSession session(argv[1]);
  if (!session.ok()) {
    std::cerr << session.error() << "\n";
    return 1;
  }
  const pid_t program = session.program_pid();
  const auto fail = [&](const std::string& what) {
    std::cerr << what << "\n";
    kill(program, SIGKILL);
    return 1;
  };
  const bool ready =
      orvel::bench::open_offline_recorder(session) &&
      session.execute(kInstrument) == 1;
  if (!ready) return fail("the page did not show the recorder");
  const std::string window = first_line("xdotool search --sync --pid " + std::to_string(program) + " --name 'Orvel'");
  const pid_t page_thread = std::atoi(first_line("pgrep -P " + std::to_string(program) + " -f WebKitWebProcess").c_str());
  if (window.empty() || page_thread <= 0) return fail("no window or no web process");

  for (int round = 0; round < rounds; ++round) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto status = session.execute_async(R"js((async () => {
      const from = performance.now();
      await window.__ORVEL__.invoke('status_recording');
      const answered = performance.now();
      await new Promise((done) => setTimeout(done, 600));
      const { longest } = window.__frames.gaps(from, answered + 500);
      return 'status ' + longest + ' answered ' + Math.round(answered - from);
    })())js");
    if (!status.is_string()) return fail("the status call failed: " + status.dump());
    std::cout << status.get<std::string>() << std::endl;

    std::this_thread::sleep_for(std::chrono::seconds(1));
    session.execute("Object.assign(window.__frames.marks, { click: 0, answer: 0 }); return 1;");
    ThreadSampler sampler(page_thread);
    if (!click(session, window, "[aria-label=\"Start recording\"]")) return fail("could not click Start");
    if (!session.wait_for("window.__frames.marks.answer > 0 && performance.now() > window.__frames.marks.answer + 600"))
      return fail("the start did not answer");
    sampler.stop();
    const auto start = session.execute(R"js(
      const { marks, gaps } = window.__frames;
      const { longest, long } = gaps(marks.click, marks.answer + 500);
      return 'start ' + longest + ' answered ' + Math.round(marks.answer - marks.click) + ' gaps ' + (long.join(', ') || '-');
    )js");
    std::cout << sampler.annotate(start.get<std::string>()) << std::endl;

    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const auto processed_before = session.execute("return window.__frames.marks.normalized;");
    if (!click(session, window, "[aria-label=\"Stop recording\"]") ||
        !session.wait_for("document.querySelector('[aria-label=\"Start recording\"]') !== null"))
      return fail("could not stop");
    // The stop's processing runs in the background; the next round waits for it to end.
    session.wait_for("window.__frames.marks.normalized !== " + processed_before.dump());
    // The offline screen's notice at each start: cleared, so that rounds stay alike.
    session.execute("document.querySelector('[aria-label=\"Clear all\"]')?.click(); return 1;");
  }
  kill(program, SIGKILL);
  return 0;
}
