// Feeds arbitrary bytes to the reader of event files, whole and line by line. Damaged lines must
// be skipped, never crash or hang the reader; and an entry that was read must come back the same
// when it is written out and read again, digits of its numbers included.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "logbuf/store.h"

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path path = [] {
    char dir[] = "/tmp/fuzz-event-file-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    return std::filesystem::path(dir) / "events-00000001.jsonl";
  }();
  return path;
}

void check_round_trip(std::string_view line) {
  auto entry = qs::logbuf::decode_entry(line);
  if (!entry) return;
  const std::string once = entry->json();
  auto again = qs::logbuf::decode_entry(once);
  if (!again || again->json() != once) {
    std::fprintf(stderr, "entry changed when written and read again:\n%s\n", once.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    check_round_trip(input.substr(start, end - start));
    start = end + 1;
  }

  FILE* f = std::fopen(scratch().c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  (void)qs::logbuf::read_segment(scratch(), [](qs::logbuf::Entry e) -> qs::Status {
    check_round_trip(e.json());
    return {};
  });
  return 0;
}
