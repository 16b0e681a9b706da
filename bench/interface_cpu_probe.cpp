// The whole program's CPU while it records from its home screen with the live spectrum showing and
// the pointer on the Stop button, then with its window hidden: the program and every process it
// started (the web view's), each process's share of one core over the period, and the load average
// at its end.
//   interface_cpu_probe <program> <seconds>
// Or the same figure for a process that already runs (a peer), with everything it started:
//   interface_cpu_probe --process <pid> <seconds> <label>
// Each period ends with a line "total <percent>" for bench/interface_cpu.sh.
// Run inside the test services (a display, PulseAudio with "mic" and "speakers").
#include "offline_recorder_page.h"
#include "support/webdriver.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {
namespace fs = std::filesystem;
using orvel::test::WebDriverSession;

struct Usage {
  std::string name;
  double seconds = 0;
};

// user + system CPU seconds of `pid` and of every process below it, by pid.
std::map<pid_t, Usage> tree_usage(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, Usage> all;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long long ppid = 0, skip = 0, utime = 0, stime = 0;
    rest >> state >> ppid;
    for (int i = 0; i < 9; ++i) rest >> skip;
    rest >> utime >> stime;
    const pid_t pid = std::stoi(name);
    parent[pid] = static_cast<pid_t>(ppid);
    all[pid] = {text.substr(open + 1, close - open - 1), (utime + stime) / ticks};
  }
  std::map<pid_t, Usage> tree;
  for (const auto& [pid, usage] : all) {
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 1) {
      if (p == root) {
        tree[pid] = usage;
        break;
      }
    }
  }
  return tree;
}

// Each process's share of one core over `seconds`, and the whole.
void measure(pid_t root, int seconds, const std::string& label) {
  const auto before = tree_usage(root);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = tree_usage(root);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double total = 0;
  std::cout << label << ":\n";
  for (const auto& [pid, usage] : after) {
    const double used = usage.seconds - (before.count(pid) ? before.at(pid).seconds : 0.0);
    total += used;
    std::printf("  %-22s pid %-7d %6.2f %% of one core\n", usage.name.c_str(), pid, 100 * used / wall);
  }
  std::ifstream loadavg("/proc/loadavg");
  double load = 0;
  loadavg >> load;
  std::printf("  load average %.2f\ntotal %.2f\n", load, 100 * total / wall);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--process") {
    measure(static_cast<pid_t>(std::atoi(argv[2])), std::atoi(argv[3]), argv[4]);
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: interface_cpu_probe <program> <seconds> | --process <pid> <seconds> <label>\n";
    return 2;
  }
  const int seconds = std::atoi(argv[2]);
  WebDriverSession session(argv[1]);
  if (!session.ok()) {
    std::cerr << session.error() << "\n";
    return 1;
  }
  const pid_t program = session.program_pid();
  const bool ready =
      orvel::bench::open_offline_recorder(session) &&
      !session.execute("document.querySelector('[aria-label=\"Start recording\"]').click(); return 1;").is_null() &&
      session.wait_for("document.querySelector('[aria-label=\"Live input spectrum\"]') !== null");
  if (!ready) {
    std::cerr << "the page did not start a recording with its spectrum\n";
    kill(program, SIGKILL);
    return 1;
  }
  // The pointer comes to rest on the Stop button, as after a click on Start: what a page draws
  // while the pointer moves over it and rests there counts too.
  const auto stop = session.execute(
      "const r = document.querySelector('[aria-label=\"Stop recording\"]').getBoundingClientRect();"
      "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];");
  const std::string window = "xdotool search --sync --pid " + std::to_string(program) + " --name 'Orvel'";
  const bool pointed = stop.is_array() && stop.size() == 2 &&
                       std::system(("xdotool mousemove --window $(" + window + " | head -n 1) " +
                                    std::to_string(stop[0].get<int>() - 5) + " " + std::to_string(stop[1].get<int>()) +
                                    " mousemove_relative 5 0")
                                       .c_str()) == 0;
  if (!pointed) {
    std::cerr << "could not put the pointer on the Stop button\n";
    kill(program, SIGKILL);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  measure(program, seconds, "recording, home screen with the live spectrum, the pointer on it");
  // Without a window manager on the test display the window cannot be iconified; unmapping it
  // hides the page the same way.
  const std::string hide = window + " windowunmap %@";
  const bool hidden = std::system(hide.c_str()) == 0 && session.wait_for("document.visibilityState === 'hidden'");
  measure(program, seconds, hidden ? "recording, window hidden" : "recording, window NOT hidden");
  session.execute_async("window.__ORVEL__.invoke('stop_recording')");
  kill(program, SIGKILL);
  return hidden ? 0 : 1;
}
