#include "app/commands.h"

#include "library/upload_services.h"

namespace orvel::app::commands {

shell::InvokeResult upload_recording(CommandInput& in) {
  auto filename = in.string("filename");
  if (!filename) return std::unexpected(filename.error());
  auto api_url = in.string("apiUrl");
  if (!api_url) return std::unexpected(api_url.error());
  auto answer = library::upload_recording(in.app(), *filename, *api_url, library::default_upload_options());
  if (!answer) return std::unexpected(shell::Json(answer.error()));
  return shell::Json(*answer);
}

shell::InvokeResult cancel_upload(CommandInput& in) {
  auto filename = in.string("filename");
  if (!filename) return std::unexpected(filename.error());
  if (auto cancelled = library::cancel_upload(*filename); !cancelled) return std::unexpected(shell::Json(cancelled.error()));
  return shell::Json(nullptr);
}

}  // namespace orvel::app::commands
