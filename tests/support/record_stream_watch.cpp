/*
 * Stamps each record stream (source output) with the steady clock when `pactl subscribe` announces
 * its creation, and later matches a process's streams on a source against those stamps. A reader
 * thread fills created_, keyed by source-output index, under mutex_, while opened and joined query
 * `pactl list` and take the earliest stamp among the matching streams. stop kills the child first,
 * so its output ends, read_loop returns and the join can finish.
 */
#include "support/record_stream_watch.h"

#include "support/pulse_fixture.h"
#include "support/wait.h"

#include <cerrno>
#include <csignal>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace orvel::test {

using Clock = std::chrono::steady_clock;

RecordStreamWatch::RecordStreamWatch() {
  const Tool child = start_tool({"pactl", "subscribe"}, true);
  pid_ = child.pid;
  out_ = child.out;
  reader_ = std::thread([this] { read_loop(); });
  // Every client that connects is an event: one pactl after another until the watch hears one.
  const bool subscribed = wait_until([&] {
    // heard_ is set by the reader thread on any complete line, so it is read under the lock.
    if (std::lock_guard lock(mutex_); heard_) return true;
    try {
      // Each pactl connection makes the server emit an event; a failed one is ignored and the next
      // poll tries again.
      pactl({"info"});
    } catch (const std::runtime_error&) {
      // The next look tells.
    }
    return false;
  });
  if (!subscribed) {
    // The destructor does not run when the constructor throws, and a still-joinable reader_ would
    // call std::terminate when destroyed.
    stop();
    throw std::runtime_error("pactl subscribe heard nothing");
  }
}

RecordStreamWatch::~RecordStreamWatch() { stop(); }

void RecordStreamWatch::stop() {
  kill(pid_, SIGTERM);
  reader_.join();
  close(out_);
  wait_tool(pid_);
}

void RecordStreamWatch::read_loop() {
  const std::string created = "Event 'new' on source-output #";
  std::string line;
  char buffer[4096];
  while (true) {
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        line += buffer[i];
        continue;
      }
      heard_ = true;
      // E.g. "Event 'new' on source-output #42" stores 42 with now; emplace keeps the first stamp
      // if an index repeats.
      if (line.starts_with(created)) created_.emplace(static_cast<std::uint32_t>(std::stoul(line.substr(created.size()))), now);
      line.clear();
    }
  }
}

std::optional<Clock::time_point> RecordStreamWatch::opened(pid_t pid, const std::string& source) const {
  std::optional<Clock::time_point> earliest;
  wait_until([&] { return (earliest = seen_opened(pid, source)).has_value(); });
  return earliest;
}

std::chrono::milliseconds server_join_slack() {
  return on_pipewire() ? std::chrono::milliseconds(300) : std::chrono::milliseconds(100);
}

std::optional<Clock::time_point> RecordStreamWatch::joined(pid_t pid, const std::string& source) const {
  const auto announced = opened(pid, source);
  if (!announced) return std::nullopt;
  return *announced + server_join_slack();
}

std::optional<Clock::time_point> RecordStreamWatch::seen_opened(pid_t pid, const std::string& source) const {
  // The source's index, then the running record streams on it from that process.
  std::optional<std::string> source_index;
  std::istringstream sources(pactl({"list", "short", "sources"}));
  // Reading the rest of the line keeps the next index aligned; if a name repeats, the last index
  // wins.
  for (std::string index, name, rest; sources >> index >> name && std::getline(sources, rest);) {
    if (name == source) source_index = index;
  }
  if (!source_index) return std::nullopt;
  std::optional<Clock::time_point> earliest;
  std::istringstream outputs(pactl({"list", "source-outputs"}));
  std::optional<std::uint32_t> output;
  bool on_source = false;
  const std::string process = "application.process.id = \"" + std::to_string(pid) + "\"";
  for (std::string line; std::getline(outputs, line);) {
    if (line.starts_with("Source Output #")) {
      output = static_cast<std::uint32_t>(std::stoul(line.substr(15)));
      on_source = false;
    } else if (line.starts_with("\tSource: ")) {
      // Whole-line comparison, so index 1 does not match 12.
      on_source = line == "\tSource: " + *source_index;
    } else if (output && on_source && line.find(process) != std::string::npos) {
      std::lock_guard lock(mutex_);
      if (const auto seen = created_.find(*output); seen != created_.end() && (!earliest || seen->second < *earliest)) {
        earliest = seen->second;
      }
    }
  }
  return earliest;
}

}  // namespace orvel::test
