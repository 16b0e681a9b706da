#include "app/commands.h"

#include <memory>
#include <optional>
#include <utility>

#include "library/upload_services.h"

namespace orvel::app::commands {
namespace {

// `registration`, when the call's arrival made one, holds the upload's cancel signal.
shell::InvokeResult run_upload(CommandInput& in, std::optional<library::UploadRegistration> registration) {
  auto filename = in.string("filename");
  if (!filename) return std::unexpected(filename.error());
  auto api_url = in.string("apiUrl");
  if (!api_url) return std::unexpected(api_url.error());
  if (!registration) registration.emplace(*filename);
  auto answer = library::upload_recording(in.app(), std::move(*registration), *api_url, library::default_upload_options());
  if (!answer) return std::unexpected(shell::Json(answer.error()));
  return shell::Json(*answer);
}

}  // namespace

shell::InvokeResult upload_recording(CommandInput& in) { return run_upload(in, std::nullopt); }

CommandFn register_upload(CommandInput& in) {
  auto filename = in.string("filename");
  if (!filename) return nullptr;
  auto registration = std::make_shared<std::optional<library::UploadRegistration>>(std::in_place, *filename);
  // Taken out of the task's state, so the entry goes before the answer: a retry the page sends at
  // once registers afresh.
  return [registration](CommandInput& in) { return run_upload(in, std::exchange(*registration, std::nullopt)); };
}

shell::InvokeResult cancel_upload(CommandInput& in) {
  auto filename = in.string("filename");
  if (!filename) return std::unexpected(filename.error());
  if (auto cancelled = library::cancel_upload(*filename); !cancelled) return std::unexpected(shell::Json(cancelled.error()));
  return shell::Json(nullptr);
}

}  // namespace orvel::app::commands
