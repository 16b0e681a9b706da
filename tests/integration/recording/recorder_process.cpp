/*
 * Runs the recording probe as a child in its command mode and talks to it over two pipes, one
 * command line in, one answer line out. The constructor waits for "ready". command, or send then
 * effect around a hold, parses each answer into steady-clock time points. exited reaps the child
 * so the destructor no longer kills it.
 */
#include "recorder_process.h"

#include "support/child_processes.h"
#include "support/wait.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <optional>
#include <thread>

// POSIX declares it in no header; it is the child's environment when no client configuration is
// given.
extern char** environ;

namespace orvel::test {

using Clock = std::chrono::steady_clock;

RecorderProcess::RecorderProcess(const std::optional<std::filesystem::path>& client_config) {
  // Made before the fork: the child of this threaded process may allocate nothing before exec.
  std::optional<ExecEnvironment> env;
  if (client_config) env.emplace("PULSE_CLIENTCONFIG", client_config->string());
  char* const* envp = env ? env->envp() : environ;
  char* const argv[] = {const_cast<char*>(RECORDING_PROBE), const_cast<char*>("commands"), nullptr};
  int in[2], out[2];
  // O_CLOEXEC keeps these ends out of the probe. The dup2 copies on stdin and stdout carry no such
  // flag, so only they survive execve.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execve(RECORDING_PROBE, argv, envp);
    _exit(127);
  }
  // The parent drops the child's ends, so its read sees end of file once the probe is gone.
  close(in[0]);
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
  if (pid_ < 0 || answer() != "ready") throw std::runtime_error("the recording probe did not start");
}

RecorderProcess::~RecorderProcess() {
  if (pid_ > 0 && kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
  close(to_);
  close(from_);
}

RecorderProcess::Effect RecorderProcess::command(const std::string& name) {
  send(name);
  return effect(name);
}

void RecorderProcess::send(const std::string& name) {
  const std::string line = name + "\n";
  if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("probe gone");
}

RecorderProcess::Effect RecorderProcess::effect(const std::string& name) {
  std::istringstream words(answer());
  std::string said;
  long long from = 0, to = 0;
  Effect effect;
  if (!(words >> said >> from >> to) || said != name) throw std::runtime_error("the probe failed to " + name);
  // The numbers are nanoseconds on this process's steady clock, so the probe must report on that
  // same clock.
  const auto at = [](long long nanoseconds) { return Clock::time_point(std::chrono::nanoseconds(nanoseconds)); };
  effect.from = at(from);
  effect.to = at(to);
  if (name == "pause" || name == "resume") {
    long long count_from = 0;
    if (!(words >> from >> count_from)) throw std::runtime_error("the probe told no counted instant of the " + name);
    effect.counted = CommandEffect{at(from), at(from)};
    effect.count_from = at(count_from);
  } else {
    // For "start 5 9 a b" the stem is "a b".
    std::getline(words >> std::ws, effect.stem);  // the rest of the line: a stem has spaces
  }
  return effect;
}

bool RecorderProcess::exited() {
  int status = 0;
  const bool gone = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
  // A reaped pid may be reused, so it is forgotten here.
  if (gone) pid_ = -1;
  return gone && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

RecorderProcess::Memory RecorderProcess::memory() const {
  Memory memory;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream words(line);
    std::string key;
    std::uint64_t kib = 0;
    // Lines read like "VmRSS: 1234 kB". A line with no number after its key is skipped, and a
    // process that is gone gives zeros.
    if (!(words >> key >> kib)) continue;
    if (key == "VmHWM:") memory.peak = kib * 1024;
    if (key == "VmRSS:") memory.resident = kib * 1024;
  }
  return memory;
}

std::string RecorderProcess::answer() {
  std::string line;
  const auto deadline = Clock::now() + kPatience;
  // Reading one byte at a time takes nothing past the newline from the pipe. The empty string
  // stands for a timeout, end of file or a failed read, which the constructor and effect treat as
  // failure.
  for (char c = 0; c != '\n';) {
    pollfd readable{from_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) return {};
    if (read(from_, &c, 1) != 1) return {};
    if (c != '\n') line += c;
  }
  return line;
}

void hold(pid_t pid, Clock::duration how_long) {
  kill(pid, SIGSTOP);
  std::this_thread::sleep_for(how_long);
  kill(pid, SIGCONT);
}

}  // namespace orvel::test
