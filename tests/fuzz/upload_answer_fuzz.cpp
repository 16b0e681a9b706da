// The web service's answer to an upload initiation: any body gives an id and an address, or an
// error text.
#include "library/upload_recording.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)orvel::library::read_initiate_response(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
