/*
 * Assembles the options the upload commands run with: the compiled-in service address, the test
 * seam's HTTP settings when one is set, fixed 30 s timeouts, and services that read the credential
 * store, refresh the session and check library access.
 */
#include "library/upload_services.h"

#include <mutex>

#include "auth/blocking_job.h"
#include "auth/credential_store.h"
#include "auth/session_refresh.h"
#include "deployment.h"
#include "library/recording_access.h"

namespace orvel::library {
namespace {

using namespace std::chrono_literals;

// Guards http_seam between set_upload_http_seam and default_upload_options; each options value
// takes its own copy under the lock.
std::mutex seam_mutex;
std::optional<platform::HttpClientOptions> http_seam;

}  // namespace

void set_upload_http_seam(std::optional<platform::HttpClientOptions> seam) {
  std::lock_guard lock(seam_mutex);
  http_seam = std::move(seam);
}

UploadOptions default_upload_options() {
  UploadOptions options;
  options.api_base_url = deployment::kApiBaseUrl;
  {
    std::lock_guard lock(seam_mutex);
    if (http_seam) options.http = *http_seam;
  }
  // Set after the seam is copied, so these timeouts replace whatever the seam held.
  options.http.connect_timeout = 30s;
  options.http.stall_timeout = 30s;
  // Each retry waits exactly as long as it asked.
  options.retry_wait = [](std::chrono::milliseconds wanted) { return wanted; };
  options.services.read_access_token = [](shell::App& app) -> TokenRead {
    auto read = auth::run_blocking(app, [] { return auth::read_secret(auth::kAccessTokenEntry); });
    if (!read) return std::unexpected(read.error());
    return *read;
  };
  options.services.refresh_session = [](shell::App& app) -> std::expected<void, std::string> {
    // The new session is dropped; only success or its error text reaches the upload.
    auto session = auth::refresh_session(app);
    if (!session) return std::unexpected(session.error());
    return {};
  };
  options.services.locate_recording = [](shell::App& app,
                                         const std::string& filename) -> std::expected<std::filesystem::path, std::string> {
    auto folder = library_folder();
    if (!folder) return std::unexpected(folder.error());
    return check_recording_access(app, *folder, filename);
  };
  return options;
}

}  // namespace orvel::library
