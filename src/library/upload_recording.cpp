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

void warn_refresh_failed(const std::string& error) {
  logs::warn(kLogTarget, "[UPLOAD] Token refresh failed ({}), forcing logout", error);
}

// The refresh's answer, or nothing once `stop` is requested. The refresh itself runs on a thread
// of its own to its end whatever the upload does: the identity provider may already have replaced
// the refresh token, and only its answer carries the new one. Left alone, it still stores what it
// gets, and a failure still signs the user out.
std::optional<RefreshResult> refresh_unless_cancelled(shell::App& app, const UploadServices& services,
                                                      const std::stop_token& stop) {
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
    if (result) return;
    warn_refresh_failed(result.error());
    (void)app.emit_all("force-logout", nullptr);
  });
  std::unique_lock lock(handover->mutex);
  if (handover->done.wait(lock, stop, [&] { return handover->result.has_value(); })) return std::move(handover->result);
  handover->abandoned = true;
  return std::nullopt;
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
  // Whatever a stage answered, a cancel sent meanwhile decides: the user sees no failure after it.
  const std::stop_token& stop = registration.stop_token();
  const std::string cancelled_answer = "Upload Cancelled";

  auto token = options.services.read_access_token(app);
  if (stop.stop_requested()) return cancelled_answer;
  if (!token) return std::unexpected(token.error());
  if (!*token) return std::unexpected("No auth token available. Please log in again.");

  auto path = options.services.locate_recording(app, filename);
  if (stop.stop_requested()) return cancelled_answer;
  if (!path) return std::unexpected(path.error());

  auto http = platform::HttpMulti::create(options.http);
  if (!http) return std::unexpected(fmt::format("Failed to create HTTP client: {}", http.error()));

  std::string access_token = std::move(**token);
  InitiateResult initiated = initiate_upload(**http, base, access_token, filename, stop);
  // An upload opened before the cancel arrived goes on to the block upload, which deletes it.
  const auto cancelled_before_opening = [&] {
    return stop.stop_requested() && !std::holds_alternative<InitiateUploadResponse>(initiated);
  };
  if (cancelled_before_opening()) return cancelled_answer;
  if (std::holds_alternative<Unauthorized>(initiated)) {
    logs::warn(kLogTarget, "[UPLOAD] Got 401 from /upload/initiate, attempting token refresh");
    auto refreshed = refresh_unless_cancelled(app, options.services, stop);
    if (!refreshed) return cancelled_answer;
    if (!*refreshed) {
      warn_refresh_failed(refreshed->error());
      registration.remove_then([&] { (void)app.emit_all("force-logout", nullptr); });
    }
    if (stop.stop_requested()) return cancelled_answer;
    if (!*refreshed) return std::unexpected(std::string(kSessionExpired));
    auto renewed = options.services.read_access_token(app);
    if (stop.stop_requested()) return cancelled_answer;
    if (!renewed) return std::unexpected(renewed.error());
    if (!*renewed) return std::unexpected("No auth token after refresh");
    access_token = std::move(**renewed);
    initiated = initiate_upload(**http, base, access_token, filename, stop);
    if (cancelled_before_opening()) return cancelled_answer;
    if (!std::holds_alternative<InitiateUploadResponse>(initiated)) {
      logs::warn(kLogTarget, "[UPLOAD] Initiate still failed after token refresh, forcing logout");
      registration.remove_then([&] { (void)app.emit_all("force-logout", nullptr); });
      if (auto* text = std::get_if<std::string>(&initiated)) return std::unexpected(std::move(*text));
      return std::unexpected(std::string(kSessionExpired));
    }
  }
  if (auto* text = std::get_if<std::string>(&initiated)) return std::unexpected(std::move(*text));
  const auto& opened = std::get<InitiateUploadResponse>(initiated);

  const BlockUpload upload{*path, opened.upload_url, upload_content_type(*path), filename};
  UploadOutcome outcome = upload_blocks(upload, registration.take_receiver(), **http, app, options.retry_wait);
  registration.remove();

  if (auto* text = std::get_if<std::string>(&outcome)) return std::unexpected(std::move(*text));
  if (std::holds_alternative<Completed>(outcome)) return std::string("Upload Completed");

  platform::HttpRequest remove{"DELETE", fmt::format("{}/files/{}", base, platform::percent_encode(opened.id)), {}, std::nullopt};
  remove.headers.push_back({"authorization", fmt::format("Bearer {}", access_token)});
  // Whatever it answers, the upload was cancelled.
  (void)(*http)->send(remove);
  return cancelled_answer;
}

std::expected<std::string, std::string> upload_recording(shell::App& app, const std::string& filename,
                                                         const std::string& api_url, const UploadOptions& options) {
  return upload_recording(app, UploadRegistration(filename), api_url, options);
}

std::expected<void, std::string> cancel_upload(const std::string& filename) {
  return active_uploads().cancel(filename);
}

}  // namespace orvel::library
