// The program as built, with the identity provider's and the uploads' requests sent to a test's
// local stand-ins: ORVEL_E2E_SEAMS names a JSON file the test wrote,
//   {"identity": {"caFile", "connectTo", "authorizeOrigin"}, "upload": {"caFile", "connectTo"}}.
// Only this test build reads it; the program itself takes no seam from its environment.
#include "auth/auth_config.h"
#include "library/upload_services.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

namespace {

orvel::platform::HttpClientOptions http_options(const nlohmann::json& seam) {
  orvel::platform::HttpClientOptions options;
  options.ca_file = seam.at("caFile").get<std::string>();
  options.connect_to = seam.at("connectTo").get<std::vector<std::string>>();
  return options;
}

// Before main, so that the program's first request already goes to the stand-ins.
[[maybe_unused]] const bool installed = [] {
  const char* file = std::getenv("ORVEL_E2E_SEAMS");
  if (!file) return false;
  std::ifstream in(file);
  const auto seams = nlohmann::json::parse(in);
  orvel::auth::set_identity_provider_seam(orvel::auth::IdentityProviderSeam{
      http_options(seams.at("identity")), seams.at("identity").at("authorizeOrigin").get<std::string>()});
  orvel::library::set_upload_http_seam(http_options(seams.at("upload")));
  return true;
}();

}  // namespace
