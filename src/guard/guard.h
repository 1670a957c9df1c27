// The connection guard: which addresses may connect, how many connections are open at once,
// and the bans that follow wrong passwords, escalating for repeat offenders. One guard stands in
// front of every listener of the process and outlives the servers' runs.
//
// Every operation takes the guard as a shared pointer that may be null: a server run without a
// guard then behaves as if everything were admitted and nothing blocked. Listener gives the
// inner listener back, Blocked false, MaxUpload 0, LoginFailed and Configure do nothing, Blocks
// gives an empty list and Unblock false.
//
// Addresses are IP addresses alone: no port, no zone, and an IPv4-mapped IPv6 address taken as
// the IPv4 address it carries, so that a client reaching a dual-stack socket meets the IPv4
// networks of the lists and is reported in dotted form.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "log/log.h"
#include "net/net.h"

namespace qs::guard {

// Where the guard reads the time. Bans, their memory and the once-a-minute reports all follow
// it, so tests can move it instead of waiting.
using Clock = std::function<Timestamp()>;

// One block in force.
struct Block {
  std::string Address;  // dotted IPv4, or IPv6 in RFC 5952 form
  Timestamp Until;      // when the block ends
  int64_t Level = 0;    // the level of the address's last block; 0 when none is remembered

  // {"address":...,"until":...,"level":...}, every key always written.
  void write_json(JsonWriter& w) const;
  std::string json() const;

  friend bool operator==(const Block&, const Block&) = default;
};

class Guard;

// A guard with the given settings, reading `now` (the system clock when empty).
std::shared_ptr<Guard> New(log::Logger log, const config::SecurityConfig& cfg, Clock now = {});

// Puts new settings in force for the next connection on. Open connections stay open, and counts
// and refusal reports carry over; with max_login_failures 0 every block, every failure count
// and every remembered ban is forgotten. List entries that do not read as networks are skipped:
// validation reports them.
void Configure(const std::shared_ptr<Guard>& g, const config::SecurityConfig& cfg);

// `inner` behind the guard. Accept gives only admitted connections, which count against the
// limits until their first Close; a refused connection is closed before any byte is sent, is
// reported as the event `refused` under the protocol name `proto`, and Accept waits for the
// next. A connection whose client address cannot be read is given back unguarded and uncounted.
// An error of the inner Accept comes back unchanged.
std::unique_ptr<net::Listener> Listener(const std::shared_ptr<Guard>& g,
                                        std::unique_ptr<net::Listener> inner, std::string proto);

// Whether the client at `remote` ("host:port", as Conn::RemoteAddr gives it) is blocked now.
bool Blocked(const std::shared_ptr<Guard>& g, std::string_view remote);

// The largest upload in bytes; 0 means no limit.
int64_t MaxUpload(const std::shared_ptr<Guard>& g);

// Counts a wrong password from `remote` ("host:port"); blocks the address, and logs `blocked`,
// when it reaches max_login_failures within ten minutes.
void LoginFailed(const std::shared_ptr<Guard>& g, std::string_view remote);

// The blocks in force, the earliest end first, equal ends in byte order of the address.
std::vector<Block> Blocks(const std::shared_ptr<Guard>& g);

// Lifts the block of `address` (an IP address, no port, nothing trimmed) and forgets its failure
// count; its ban level is still remembered, so a later block escalates from it. True when a
// block was found, which is logged as `unblocked`.
bool Unblock(const std::shared_ptr<Guard>& g, std::string_view address);

}  // namespace qs::guard
