// upload_recording and cancel_upload: the token, the recording's file, the opening of the upload
// at the web service (one token refresh when it refuses the token, a forced sign-out when that
// does not help), the block upload, and the deletion of a cancelled upload at the web service.
//
// The bearer token goes only to the configured web service: an apiUrl naming anything else is
// refused before any request.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "library/block_upload.h"
#include "library/upload_cancel.h"
#include "platform/http_client.h"

namespace orvel::shell {
class App;
}

namespace orvel::library {

// The access token, none when signed out, or the store's (or the blocking job's) error text.
using TokenRead = std::expected<std::optional<std::string>, std::string>;

struct UploadServices {
  std::function<TokenRead(shell::App&)> read_access_token;
  // Trades the refresh token for new tokens and stores them, or answers the failure text.
  std::function<std::expected<void, std::string>(shell::App&)> refresh_session;
  // The recording's full path, or the text that refuses it (folder unknown, name refused, busy).
  std::function<std::expected<std::filesystem::path, std::string>(shell::App&, const std::string& filename)>
      locate_recording;
};

struct UploadOptions {
  std::string api_base_url;  // the web service the page must name
  platform::HttpClientOptions http;
  RetryWait retry_wait;
  UploadServices services;
};

// "Upload Completed" or "Upload Cancelled", or the failure text. A cancel ends it at once at
// every stage, and the entry is removed before it answers; a token refresh under way runs on to
// its end without it.
std::expected<std::string, std::string> upload_recording(shell::App& app, UploadRegistration registration,
                                                         const std::string& api_url, const UploadOptions& options);
// The same, registered now.
std::expected<std::string, std::string> upload_recording(shell::App& app, const std::string& filename,
                                                         const std::string& api_url, const UploadOptions& options);

// Signals the running upload of that file to stop.
std::expected<void, std::string> cancel_upload(const std::string& filename);

// By the file name's extension, exact and case-sensitive: "audio/ogg" for opus and ogg, ...,
// "application/octet-stream" for any other.
std::string upload_content_type(const std::filesystem::path& path);

// The web service's answer to an upload initiation: {"id", "uploadUrl"}, both texts.
struct InitiateUploadResponse {
  std::string id;
  std::string upload_url;
};
std::expected<InitiateUploadResponse, std::string> read_initiate_response(std::string_view body);

}  // namespace orvel::library
