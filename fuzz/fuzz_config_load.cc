// The configuration file is written by hand and by the administration page, so its reader must
// survive any bytes. A record it accepts must also survive validation and be written in a form
// that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = qs::config::Parse(text);
  if (!config) return 0;
  (void)config->Validate();
  const std::string written = config->json();
  auto again = qs::config::Parse(written);
  if (!again) {
    std::fprintf(stderr, "written configuration does not read back: %s\n%s",
                 again.error().message().c_str(), written.c_str());
    std::abort();
  }
  if (again->json() != written) {
    std::fprintf(stderr, "configuration changed on a second round:\n%s---\n%s", written.c_str(),
                 again->json().c_str());
    std::abort();
  }
  return 0;
}
