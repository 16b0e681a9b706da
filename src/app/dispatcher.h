// The command dispatcher: the one handler the shell calls for every call from the page. It
// recognises the program's commands by exact name, reads each command's inputs in order, runs it
// on the calling thread (sync) or as a task of the runtime, and answers exactly once.
#pragma once

#include "app/command_input.h"
#include "shell/app.h"

#include <functional>
#include <span>
#include <string_view>

namespace orvel::app {

// Sync: on the calling thread, answered before the dispatcher returns. Task: on the runtime.
// WaitingTask: a task that may wait without bound (an upload, a sign-in waiting for its
// callback), on a thread of its own, so the runtime's threads stay free for quick commands.
// RecordingTask: a task in the recording's own lane (app/recording_lane.h), which runs them one
// at a time in the order they came; once the exit has begun, one is refused with an error.
enum class Runs { Sync, Task, WaitingTask, RecordingTask };

using CommandFn = std::function<shell::InvokeResult(CommandInput&)>;
// Runs on the calling thread as the call arrives, before its task starts and before any later
// call, for what a call sent right after must find (an upload's cancel signal). It answers the
// work its task runs in place of `run`, or nothing to run `run`.
using ArrivalFn = std::function<CommandFn(CommandInput&)>;

struct CommandEntry {
  std::string_view name;
  Runs runs;
  CommandFn run;
  ArrivalFn arrive = nullptr;
};

std::span<const CommandEntry> command_table();

// False when the name is none of the table's (the shell then answers "Command {} not found").
bool invoke_handler(shell::App& app, shell::Invoke invoke, shell::Responder respond);

}  // namespace orvel::app
