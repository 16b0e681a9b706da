// The interface's content-security policy and its completion with a page's script hashes.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::shell {

// Directive name and its sources, in the configured order.
using CspDirectives = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The configured policy; `service_domain` is the domain whose subdomains host the web service.
std::string content_security_policy(std::string_view service_domain);

// The policy as sent with an HTML page: `script-src` gains 'self' when missing and then the hashes.
std::string complete_policy(std::string_view policy, std::span<const std::string_view> script_hashes,
                            std::span<const std::string_view> page_hashes);

CspDirectives parse_policy(std::string_view policy);
std::string format_policy(const CspDirectives& directives);

}  // namespace orvel::shell
