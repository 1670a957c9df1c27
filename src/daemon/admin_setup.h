// Setting up the administration page's browser mode: its address, its password, and reading a
// new password from the terminal.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace qs::daemon {

// Where a new administration section listens: loopback, on the first port from this one up.
inline constexpr std::string_view kAdminBind = "127.0.0.1";
inline constexpr int64_t kFirstAdminPort = 8080;
// bcrypt cost of the administration password.
inline constexpr int kAdminHashCost = 10;

// The first port from `first` up that no server of `cfg` uses and that can be bound on `bind`
// now.
Result<int64_t> free_admin_port(const config::Config& cfg, std::string_view bind, int64_t first);

// Sets the administration password of `cfg` to the bcrypt hash of `password`, adding the
// section on the loopback address and a free port when it is missing, and checks the result.
Status set_admin_password(config::Config& cfg, std::string_view password);

// The http:// or https:// address of the page for an administration section.
std::string admin_url(const config::AdminConfig& admin);

// Reads a new password from file descriptor `fd`. From a terminal: asks on `prompt` twice,
// without echo, and refuses two different answers. Otherwise the first line. An empty password
// is refused.
Result<std::string> read_new_password(int fd, std::ostream& prompt);

}  // namespace qs::daemon
