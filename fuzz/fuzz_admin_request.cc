// Feeds arbitrary requests to the administration handler: the request line, headers and body
// come from the input. A browser-mode handler runs the checks in front of every operation
// (cross-site, bearer tokens, content type, cookies) and the sign-in; a desktop-mode handler
// runs the operations themselves on their bodies and queries. Every request must get an answer:
// never a crash, a hang or an unbounded allocation.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "admin/admin.h"
#include "auth/auth.h"

namespace {

struct Fixture {
  std::shared_ptr<qs::admin::Handler> browser;
  std::shared_ptr<qs::admin::Handler> desktop;

  Fixture() {
    char dir[] = "/tmp/fuzz-admin-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    const std::filesystem::path base(dir);
    std::filesystem::create_directories(base / "root");
    qs::config::Config cfg;
    cfg.Root = (base / "root").string();
    cfg.DataDir = (base / "data").string();
    cfg.Log = qs::config::LogConfig{.Save = false};
    if (!cfg.Save(base / "quaystone.json")) std::abort();
    auto buf = qs::logbuf::New(100);
    qs::log::Logger logger{buf->Handler(qs::log::NewJSONHandler([](std::string_view) {}))};
    auto mgr = qs::core::Manager::New(base / "quaystone.json", cfg, logger);
    mgr->KeepLogs(buf);
    qs::config::AdminConfig admin;
    admin.PasswordHash = *qs::auth::Hash("fuzz", 4);
    auto b = qs::admin::NewHandler(admin, mgr, buf, false, logger, std::nullopt);
    qs::admin::Desktop hooks{
        .ChooseFolder = [](std::string_view) -> qs::Result<std::string> { return ""; },
        .SaveFile = [](std::string_view) -> qs::Result<std::string> { return ""; }};
    auto d = qs::admin::NewHandler(admin, mgr, buf, false, logger, hooks);
    if (!b || !d) std::abort();
    browser = *b;
    desktop = *d;
  }
};

// The next line of the input, without its line feed.
std::string_view line(std::string_view& in) {
  const size_t end = in.find('\n');
  std::string_view out = in.substr(0, end);
  in.remove_prefix(end == std::string_view::npos ? in.size() : end + 1);
  return out;
}

void drain(const qs::admin::Response& res) {
  if (!res.stream) return;
  size_t total = 0;
  (void)res.stream([&](std::string_view piece) {
    total += piece.size();
    return total < (1 << 20);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool use_desktop = !in.empty() && (in[0] & 1);
  if (!in.empty()) in.remove_prefix(1);

  qs::admin::Request req;
  req.method = std::string(line(in));
  req.path = std::string(line(in));
  req.query = std::string(line(in));
  req.remote = "127.0.0.1:40000";
  // Header lines up to an empty one, then the body.
  for (std::string_view h = line(in); !h.empty() && req.headers.size() < 64; h = line(in)) {
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace(std::string(h.substr(0, colon)), std::string(h.substr(colon + 1)));
  }
  req.body = std::string(in.substr(0, qs::admin::kBodyLimit + 1));
  // The desktop handler never changes servers: starting them would open sockets.
  if (use_desktop && req.path.find("/start") != std::string::npos) return 0;
  drain((use_desktop ? f.desktop : f.browser)->Serve(req));
  return 0;
}
