#include "app/commands.h"

#include <memory>
#include <optional>
#include <utility>

#include "library/upload_services.h"

namespace orvel::app::commands {
namespace {

// The upload's entry in the registry of running uploads, for the call's file.
std::expected<library::UploadRegistration, InputError> registration_for(CommandInput& in) {
  auto filename = in.string("filename");
  if (!filename) return std::unexpected(filename.error());
  return library::UploadRegistration(*filename);
}

shell::InvokeResult run_upload(CommandInput& in, library::UploadRegistration registration) {
  auto api_url = in.string("apiUrl");
  if (!api_url) return std::unexpected(api_url.error());
  auto answer = library::upload_recording(in.app(), std::move(registration), *api_url, library::default_upload_options());
  if (!answer) return std::unexpected(shell::Json(answer.error()));
  return shell::Json(*answer);
}

}  // namespace

shell::InvokeResult upload_recording(CommandInput& in) {
  auto registration = registration_for(in);
  if (!registration) return std::unexpected(registration.error());
  return run_upload(in, std::move(*registration));
}

CommandFn register_upload(CommandInput& in) {
  auto registration = registration_for(in);
  // upload_recording answers the refusal.
  if (!registration) return nullptr;
  auto held = std::make_shared<std::optional<library::UploadRegistration>>(std::move(*registration));
  // Taken out of the task's state, so the entry goes before the answer: a retry the page sends at
  // once registers afresh.
  return [held](CommandInput& in) { return run_upload(in, *std::exchange(*held, std::nullopt)); };
}

shell::InvokeResult cancel_upload(CommandInput& in) {
  auto filename = in.string("filename");
  if (!filename) return std::unexpected(filename.error());
  if (auto cancelled = library::cancel_upload(*filename); !cancelled) return std::unexpected(shell::Json(cancelled.error()));
  return shell::Json(nullptr);
}

}  // namespace orvel::app::commands
