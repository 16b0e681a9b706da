// The side file beside a recording: the strict reader takes any bytes; what it accepts writes
// back and reads back the same.
#include "audio/recording/recording_metadata.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The direct reader of the written layout agrees with the strict one (a leading space keeps
  // the text from the direct reader and means the same JSON).
  if (auto direct = orvel::recording::read_written_recording_metadata(bytes)) {
    auto strict = orvel::recording::deserialize_recording_metadata(" " + std::string(bytes));
    if (!strict || *strict != *direct) std::abort();
  }
  auto metadata = orvel::recording::deserialize_recording_metadata(bytes);
  if (!metadata) return 0;
  auto written = orvel::recording::serialize_recording_metadata(*metadata);
  if (!written) return 0;  // recordedBy that is not UTF-8 is refused by the writer
  auto again = orvel::recording::deserialize_recording_metadata(*written);
  if (!again || *again != *metadata) std::abort();
  return 0;
}
