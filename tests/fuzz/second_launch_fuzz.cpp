// The message a second launch sends over the instance socket: any bytes from a peer of the same
// user decode to a launch or an error, and handling a launch never fails.
#include "app/deep_links.h"

#include "fuzz_app.h"
#include "platform/single_instance.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& app = orvel::fuzz::fuzz_app();
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto launch = orvel::platform::decode_second_launch(text);
  if (!launch) return 0;
  orvel::app::handle_single_instance(app, launch->args, launch->cwd);
  app.run_pending();
  app.clear_events();
  return 0;
}
