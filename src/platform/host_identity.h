// Who and where this process runs: the host name and the user name, with the fallbacks the
// session context shows when either cannot be read.
#pragma once

#include <string>

namespace orvel::platform {

std::string host_name();  // "unknown" when it cannot be read or is not UTF-8
std::string user_name();  // "<unknown>" when it cannot be read or is not UTF-8

}  // namespace orvel::platform
