// The upload as the commands run it: the compiled-in web service, the access token in the
// credential store, the identity provider's refresh and the library's access check.
#pragma once

#include <optional>

#include "library/upload_recording.h"
#include "platform/http_client.h"

namespace orvel::library {

// Connections that move no data for 30 s fail (and blocks are retried); waits are taken whole.
UploadOptions default_upload_options();

// Test seam, set in code only (nothing reads it from the environment): requests keep their
// "https://{host}" URLs and reach local servers through its CA file and connect-to entries.
void set_upload_http_seam(std::optional<platform::HttpClientOptions> seam);

}  // namespace orvel::library
