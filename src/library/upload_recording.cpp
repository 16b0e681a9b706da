#include "library/upload_recording.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "core/json.h"
#include "library/live_recording.h"
#include "logs/log.h"
#include "platform/http_multi.h"
#include "platform/http_status.h"
#include "shell/app.h"

namespace orvel::library {
namespace {

constexpr std::string_view kLogTarget = "orvel_recorder_lib::files::upload";
constexpr std::string_view kSessionExpired = "Session expired. Please log in again.";
constexpr std::string_view kCancelled = "Upload Cancelled";

struct Unauthorized {};
using InitiateResult = std::variant<InitiateUploadResponse, Unauthorized, std::string>;

std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

InitiateResult initiate_upload(platform::HttpMulti& http, std::string_view base, const std::string& token,
                               const std::string& filename, const std::stop_token& stop) {
  core::json::Record body = core::json::Record::object();
  body["filename"] = filename;
  body["source"] = "desktop-app";
  auto request = platform::HttpRequest::post_json(fmt::format("{}/upload/initiate", base), core::json::compact(body));
  request.headers.push_back({"authorization", fmt::format("Bearer {}", token)});
  auto response = platform::answer_by_status(http.send(request, stop));
  if (!response) return fmt::format("Failed to initiate upload: {}", response.error().message);
  if (response->status == 401) return Unauthorized{};
  if (response->status < 200 || response->status > 299)
    return fmt::format("Initiate upload failed ({}): {}", platform::status_text(response->status),
                       platform::body_excerpt(response->text()));
  if (response->body_error) return fmt::format("Failed to parse initiate upload response: {}", *response->body_error);
  auto read = read_initiate_response(response->body);
  if (!read) return fmt::format("Failed to parse initiate upload response: {}", read.error());
  return std::move(*read);
}

using RefreshResult = std::expected<void, std::string>;

std::string refresh_failed(const std::string& error) { return fmt::format("Token refresh failed ({})", error); }

// The session can no longer be had, or a new one did not help. The upload's entry, while it has
// one, is removed under the same lock as the event is sent.
void force_logout(shell::App& app, std::string_view why, UploadRegistration* registration) {
  logs::warn(kLogTarget, "[UPLOAD] {}, forcing logout", why);
  const auto emit = [&app] { (void)app.emit_all("force-logout", nullptr); };
  if (registration) registration->remove_then(emit);
  else emit();
}

// The refresh's answer, or nothing (and no refresh started) once `stop` is requested. The refresh
// itself runs on a thread of its own to its end whatever the upload does: the identity provider
// may already have replaced the refresh token, and only its answer carries the new one. Left
// alone, it still stores what it gets, and a failure still signs the user out.
std::optional<RefreshResult> refresh_unless_cancelled(shell::App& app, const UploadServices& services,
                                                      const std::stop_token& stop) {
  if (stop.stop_requested()) return std::nullopt;
  struct Handover {
    std::mutex mutex;
    std::condition_variable_any done;
    std::optional<RefreshResult> result;
    bool abandoned = false;
  };
  auto handover = std::make_shared<Handover>();
  app.spawn_waiting_task("token-refresh", [&app, refresh = services.refresh_session, handover] {
    RefreshResult result = refresh(app);
    {
      std::lock_guard lock(handover->mutex);
      if (!handover->abandoned) {
        handover->result = std::move(result);
        handover->done.notify_all();
        return;
      }
    }
    if (!result) force_logout(app, refresh_failed(result.error()), nullptr);
  });
  std::unique_lock lock(handover->mutex);
  if (handover->done.wait(lock, stop, [&] { return handover->result.has_value(); })) return std::move(handover->result);
  handover->abandoned = true;
  return std::nullopt;
}

// What the block upload needs: the recording, the connections, and the upload opened with the
// token that the deletion of a cancelled upload carries too.
struct OpenedUpload {
  std::filesystem::path path;
  std::unique_ptr<platform::HttpMulti> http;
  InitiateUploadResponse initiated;
  std::string access_token;
};

// The stored token, the recording, then the upload opened at the web service: a refused token is
// refreshed once, and a refusal after that signs the user out. Once a cancel is requested no
// request goes out, and the caller decides what the upload answers.
std::expected<OpenedUpload, std::string> open_upload(shell::App& app, UploadRegistration& registration,
                                                     std::string_view base, const UploadOptions& options) {
  const std::string& filename = registration.filename();
  const std::stop_token& stop = registration.stop_token();
  auto token = options.services.read_access_token(app);
  if (!token) return std::unexpected(token.error());
  if (!*token) return std::unexpected("No auth token available. Please log in again.");

  auto path = options.services.locate_recording(app, filename);
  if (!path) return std::unexpected(path.error());

  auto http = platform::HttpMulti::create(options.http);
  if (!http) return std::unexpected(fmt::format("Failed to create HTTP client: {}", http.error()));

  std::string access_token = std::move(**token);
  InitiateResult initiated = initiate_upload(**http, base, access_token, filename, stop);
  if (std::holds_alternative<Unauthorized>(initiated)) {
    logs::warn(kLogTarget, "[UPLOAD] Got 401 from /upload/initiate, attempting token refresh");
    auto refreshed = refresh_unless_cancelled(app, options.services, stop);
    if (!refreshed) return std::unexpected(std::string(kCancelled));
    if (!*refreshed) {
      force_logout(app, refresh_failed(refreshed->error()), &registration);
      return std::unexpected(std::string(kSessionExpired));
    }
    auto renewed = options.services.read_access_token(app);
    if (!renewed) return std::unexpected(renewed.error());
    if (!*renewed) return std::unexpected("No auth token after refresh");
    access_token = std::move(**renewed);
    initiated = initiate_upload(**http, base, access_token, filename, stop);
    // A request a cancel abandoned is no refusal.
    if (!std::holds_alternative<InitiateUploadResponse>(initiated) && !stop.stop_requested())
      force_logout(app, "Initiate still failed after token refresh", &registration);
  }
  if (auto* text = std::get_if<std::string>(&initiated)) return std::unexpected(std::move(*text));
  if (std::holds_alternative<Unauthorized>(initiated)) return std::unexpected(std::string(kSessionExpired));
  return OpenedUpload{std::move(*path), std::move(*http), std::move(std::get<InitiateUploadResponse>(initiated)),
                      std::move(access_token)};
}

}  // namespace

std::expected<InitiateUploadResponse, std::string> read_initiate_response(std::string_view body) {
  // The answer holds the signed upload address: its messages never quote it.
  auto value = core::json::parse(body, core::json::Duplicates::Keep, core::json::Echo::ReasonOnly);
  if (!value) return std::unexpected(value.error());
  static constexpr core::json::FieldSpec kFields[] = {{"id"}, {"uploadUrl"}};
  InitiateUploadResponse response;
  auto read = core::json::read_record(*value, "InitiateUploadResponse", kFields,
                                      [&](std::size_t field, const core::json::Record& member) -> std::optional<std::string> {
                                        auto text = core::json::read_string(member, core::json::Echo::ReasonOnly);
                                        if (!text) return text.error();
                                        (field == 0 ? response.id : response.upload_url) = std::move(*text);
                                        return std::nullopt;
                                      },
                                      core::json::Echo::ReasonOnly);
  if (!read) return std::unexpected(read.error() + core::json::end_of_value(body).suffix());
  return response;
}

std::string upload_content_type(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (extension == "opus" || extension == "ogg") return "audio/ogg";
  if (extension == "mp3") return "audio/mpeg";
  if (extension == "wav") return "audio/wav";
  if (extension == "m4a") return "audio/mp4";
  return "application/octet-stream";
}

std::expected<std::string, std::string> upload_recording(shell::App& app, UploadRegistration registration,
                                                         const std::string& api_url, const UploadOptions& options) {
  const std::string& filename = registration.filename();
  if (auto idle = refuse_live_recording(app, filename); !idle) return std::unexpected(idle.error());
  const std::string_view base = without_trailing_slashes(api_url);
  if (base != without_trailing_slashes(options.api_base_url))
    return std::unexpected(fmt::format("Refusing to upload to '{}': not the configured web service address", api_url));

  auto opened = open_upload(app, registration, base, options);
  // Whatever a stage answered, a cancel sent meanwhile decides: the user sees no failure after it.
  // An upload opened before the cancel arrived goes on to the block upload, which deletes it.
  if (!opened && registration.cancelled()) return std::string(kCancelled);
  if (!opened) return std::unexpected(std::move(opened.error()));

  const auto& [path, http, initiated, access_token] = *opened;
  const BlockUpload upload{path, initiated.upload_url, upload_content_type(path), filename};
  UploadOutcome outcome = upload_blocks(upload, registration.take_receiver(), *http, app, options.retry_wait);
  registration.remove();

  if (auto* text = std::get_if<std::string>(&outcome)) return std::unexpected(std::move(*text));
  if (std::holds_alternative<Completed>(outcome)) return std::string("Upload Completed");

  platform::HttpRequest remove{"DELETE", fmt::format("{}/files/{}", base, platform::percent_encode(initiated.id)), {}, std::nullopt};
  remove.headers.push_back({"authorization", fmt::format("Bearer {}", access_token)});
  // Whatever it answers, the upload was cancelled.
  (void)http->send(remove);
  return std::string(kCancelled);
}

std::expected<std::string, std::string> upload_recording(shell::App& app, const std::string& filename,
                                                         const std::string& api_url, const UploadOptions& options) {
  return upload_recording(app, UploadRegistration(filename), api_url, options);
}

std::expected<void, std::string> cancel_upload(const std::string& filename) {
  return active_uploads().cancel(filename);
}

}  // namespace orvel::library
