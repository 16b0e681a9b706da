#include "shell/opener.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace orvel::shell {

bool opener_allows(std::string_view url) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"mailto:", "tel:", "http://", "https://"};
  return std::ranges::any_of(kPrefixes, [url](std::string_view prefix) {
    return url.size() > prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), url.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

}  // namespace orvel::shell
