/*
 * Builds the interface's content-security policy text. For HTML answers it parses the policy into
 * ordered directives, adds hashes to script-src and formats the result back into text.
 */
#include "shell/content_security_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

namespace orvel::shell {

std::string content_security_policy(std::string_view service_domain) {
  // Both {0} places take the service domain, so "example.com" allows https and wss connections to
  // any subdomain of it.
  return fmt::format(
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: https:; font-src 'self' data:; media-src 'self' blob:; "
      "connect-src 'self' ipc: http://localhost:* ws://localhost:* https://*.{0} wss://*.{0}; "
      "frame-src 'none'; object-src 'none'; base-uri 'self'",
      service_domain);
}

CspDirectives parse_policy(std::string_view policy) {
  CspDirectives directives;
  std::istringstream parts{std::string(policy)};
  std::string part;
  while (std::getline(parts, part, ';')) {
    std::istringstream words(part);
    std::string name, source;
    // Empty segments, such as the one after a trailing ';', are skipped; repeated directive names
    // are kept as separate entries.
    if (!(words >> name)) continue;
    std::vector<std::string> sources;
    while (words >> source) sources.push_back(source);
    directives.emplace_back(std::move(name), std::move(sources));
  }
  return directives;
}

std::string format_policy(const CspDirectives& directives) {
  std::vector<std::string> parts;
  for (const auto& [name, sources] : directives)
    parts.push_back(sources.empty() ? name : fmt::format("{} {}", name, fmt::join(sources, " ")));
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::string complete_policy(std::string_view policy, std::span<const std::string_view> script_hashes,
                            std::span<const std::string_view> page_hashes) {
  CspDirectives directives = parse_policy(policy);
  // Even without hashes the policy is parsed and formatted again, which normalises spacing to
  // single spaces and "; ".
  if (script_hashes.empty() && page_hashes.empty()) return format_policy(directives);
  // Only the first script-src directive is edited.
  auto script_src = std::ranges::find(directives, "script-src", &CspDirectives::value_type::first);
  if (script_src == directives.end()) {
    directives.emplace_back("script-src", std::vector<std::string>{});
    script_src = std::prev(directives.end());
  }
  auto& sources = script_src->second;
  // "script-src 'wasm-unsafe-eval'" becomes "script-src 'self' 'wasm-unsafe-eval'", followed by
  // the shared script hashes and then the page's own.
  if (std::ranges::find(sources, "'self'") == sources.end()) sources.insert(sources.begin(), "'self'");
  for (auto hashes : {script_hashes, page_hashes})
    for (auto hash : hashes) sources.emplace_back(hash);
  return format_policy(directives);
}

}  // namespace orvel::shell
