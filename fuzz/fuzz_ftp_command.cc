// The FTP control connection's text layer with arbitrary client bytes: line splitting with
// Telnet commands, verb parsing, path resolution and quoting, and reply framing. Besides
// crashes, it checks the two promises the server relies on: no line is longer than the bound,
// and no reply carries a line break except where a reply line ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ftpd/engine/command.h"
#include "ftpd/engine/listing.h"

using namespace qs::ftpd::engine;

namespace {

// Every LF is preceded by CR, and every line but the last starts with the code and "-" or a
// space; the last with the code and a space.
void check_reply(const std::string& reply, int code) {
  const std::string number = std::to_string(code);
  size_t start = 0;
  bool last_seen = false;
  while (start < reply.size()) {
    if (last_seen) std::abort();
    const size_t lf = reply.find('\n', start);
    if (lf == std::string::npos || lf == start || reply[lf - 1] != '\r') std::abort();
    const std::string_view line(reply.data() + start, lf - 1 - start);
    if (line.starts_with(number + " "))
      last_seen = true;
    else if (start == 0 && !line.starts_with(number + "-"))
      std::abort();
    else if (start != 0 && !line.starts_with(" "))
      std::abort();
    start = lf + 1;
  }
  if (!last_seen) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  LineReader reader;
  // Split the input in two feeds, at a place the input chooses, to cover chunk boundaries.
  const size_t cut = size ? data[0] % (size + 1) : 0;
  reader.feed(input.substr(0, cut));
  reader.feed(input.substr(cut));
  std::string cwd = "/";
  while (auto line = reader.next()) {
    if (line->text.size() > kMaxLine) std::abort();
    const auto cmd = parse_command(line->text);
    if (!cmd) continue;
    const std::string path = resolve_path(cwd, cmd->arg);
    if (path.empty() || path[0] != '/' || path.find("/../") != std::string::npos ||
        path.ends_with("/..")) {
      std::abort();
    }
    if (cmd->verb == "CWD") cwd = path;
    if (auto quoted = quote_path(path)) check_reply(format_reply(257, *quoted), 257);
    check_reply(format_reply(550, cmd->arg), 550);
    (void)parse_fact_time(cmd->arg);
    (void)parent_path(path);
    (void)last_element(path);
  }
  return 0;
}
