// Standard reason phrases of HTTP status codes, from our own table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::platform {

// "Not Found" for 404; none for a code outside the table.
std::optional<std::string_view> reason_phrase(long status);

// "404 Not Found"; "599 <unknown status code>" for a code outside the table.
std::string status_text(long status);

}  // namespace orvel::platform
