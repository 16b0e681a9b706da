// Serves the program's embedded page over HTTP on 127.0.0.1, answering every request through the
// program's own asset lookup and content-security policy, for the page's browser tests.
//   page_server [--without-boot-hash]
// prints the port on the first line of its output and serves until it is killed.
// --without-boot-hash leaves the inline boot script's hash out of the policy.
#include "shell/asset_server.h"
#include "shell/generated_context.h"

#include <httplib.h>

#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  using namespace orvel::shell;
  EmbeddedAssets assets = embedded_assets();
  if (argc > 1 && std::strcmp(argv[1], "--without-boot-hash") == 0) assets.page_hashes = {};
  const std::string policy = build_generated_context(embedded_assets()).content_security_policy;

  httplib::Server server;
  server.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    // The raw path, still percent-encoded, as the web view hands it to the scheme handler.
    const std::string path = request.target.substr(0, request.target.find('?'));
    auto answer = serve_asset(assets, path, policy);
    if (!answer) {
      response.status = 500;
      response.set_content(answer.error(), "text/plain");
      return;
    }
    if (answer->content_security_policy) response.set_header("Content-Security-Policy", *answer->content_security_policy);
    response.set_content(std::string(answer->body.begin(), answer->body.end()), answer->content_type);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port < 0) return 1;
  std::cout << port << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}
