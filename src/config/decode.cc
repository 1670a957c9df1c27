// Reading the configuration file: JSON text to records, refusing keys that match no field.
#include <algorithm>
#include <climits>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/quote.h"
#include "config/config.h"
#include "config/detail.h"

namespace qs::config {
namespace {

using nlohmann::json;

// Deeper than any record of the file, shallow enough that nothing recursive ever runs far.
constexpr size_t kMaxDepth = 64;

// Builds the DOM of the first JSON value. Nesting beyond kMaxDepth is refused while reading, so
// a hostile file never builds a deep tree. Numbers written with a fraction or an exponent, and
// integers too large for 64 bits, are kept as their literal text (stored as a binary value,
// which JSON text can never produce) so that the error can show what was written.
class DomBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  // With exceptions off, the base reports a syntax error through parse_error and a false return
  // instead of throwing.
  explicit DomBuilder(json& root) : Base(root, /*allow_exceptions=*/false) {}

  // enter() runs first, so a container one level too deep is refused before the base adds it to
  // the tree. Each end call undoes the count of its start.
  bool start_object(std::size_t len) { return enter() && Base::start_object(len); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t len) { return enter() && Base::start_array(len); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  // Gets a number with a fraction or exponent, and also an integer too big for uint64, as its
  // literal text. "1.5" is stored as the bytes of "1.5", and describe() later shows "the number
  // 1.5".
  bool number_float(double /*value*/, const std::string& literal) {
    json::binary_t raw(std::vector<uint8_t>(literal.begin(), literal.end()));
    return Base::binary(raw);
  }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& ex) {
    error_ = strip_prefix(ex.what());
    return false;
  }

  const std::string& error() const { return error_; }

  // nlohmann's messages begin with "[json.exception.<kind>.<id>] ", which tells a reader of a
  // configuration error nothing.
  static std::string strip_prefix(std::string_view message) {
    if (message.starts_with("[json.exception.")) {
      if (const size_t end = message.find("] "); end != std::string_view::npos) {
        message.remove_prefix(end + 2);
      }
    }
    return std::string(message);
  }

 private:
  bool enter() {
    // The 64th nested level is allowed; the 65th is refused.
    if (++depth_ > kMaxDepth) {
      error_ = "JSON nested more than " + std::to_string(kMaxDepth) + " levels deep";
      return false;
    }
    return true;
  }

  size_t depth_ = 0;
  std::string error_;
};

// Names what was found for a type error. A binary value can come only from DomBuilder, so it is
// shown as the number that was written. Integers fall to the default case.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "a list";
    case json::value_t::object:
      return "an object";
    case json::value_t::binary: {
      const auto& raw = v.get_binary();
      return "the number " + std::string(raw.begin(), raw.end());
    }
    default:
      return "a number";
  }
}

// The top level has an empty place, so keys read "servers" rather than ".servers". Nested keys
// read "security.ban_escalation".
std::string child(const std::string& place, std::string_view key) {
  return place.empty() ? std::string(key) : place + "." + std::string(key);
}
// Together with child() this gives places such as "servers[0].port".
std::string element(const std::string& place, size_t i) {
  return place + "[" + std::to_string(i) + "]";
}

std::unexpected<Error> type_error(const std::string& place, std::string_view want,
                                  const json& got) {
  return fail(place + ": expected " + std::string(want) + ", found " + describe(got),
              ErrorKind::invalid);
}

// The fields of one JSON object. A field is found by its exact key, else by a key that equals
// it ignoring ASCII letter case; every key must match some field that way.
class Fields {
 public:
  Fields(const json& object, std::string place) : object_(object), place_(std::move(place)) {}

  // Stops at the first key that matches no name, even ignoring case. "Port" therefore matches
  // "port", and "prot" is refused.
  Status known(std::initializer_list<std::string_view> names) const {
    for (const auto& [key, value] : object_.items()) {
      const bool matched = std::any_of(names.begin(), names.end(), [&](std::string_view name) {
        return detail::equal_fold(key, name);
      });
      if (!matched) {
        const std::string prefix = place_.empty() ? "" : place_ + ": ";
        return fail(prefix + "unknown field " + quote(key), ErrorKind::invalid);
      }
    }
    return {};
  }

  // The value for `name`; null when the key is absent.
  const json* find(std::string_view name) const {
    // An exact key wins. Otherwise the first key equal ignoring case is used, in the object's own
    // iteration order.
    if (auto it = object_.find(name); it != object_.end()) return &*it;
    for (auto it = object_.begin(); it != object_.end(); ++it) {
      if (detail::equal_fold(it.key(), name)) return &*it;
    }
    return nullptr;
  }

  const std::string& place() const { return place_; }

 private:
  // Only a reference, so the json must outlive the Fields. object() keeps its empty object static
  // for this reason.
  const json& object_;
  std::string place_;
};

// Readers of single values. A null leaves the field at its zero value.
Status read(const json& v, const std::string& place, std::string& out) {
  // Null and absent both leave the field as it was, which for a fresh record is its zero value.
  if (v.is_null()) return {};
  if (!v.is_string()) return type_error(place, "a string", v);
  out = v.get_ref<const std::string&>();
  return {};
}

Status read(const json& v, const std::string& place, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return type_error(place, "a boolean", v);
  out = v.get<bool>();
  return {};
}

Status read(const json& v, const std::string& place, int64_t& out) {
  if (v.is_null()) return {};
  // nlohmann stores non-negative integers as unsigned, so this branch takes the negative ones.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    // 9223372036854775808 fits uint64 but not int64, and fails here.
    if (n > static_cast<uint64_t>(INT64_MAX)) {
      return fail(place + ": " + std::to_string(n) + " is out of range for a 64-bit integer",
                  ErrorKind::invalid);
    }
    out = static_cast<int64_t>(n);
    return {};
  }
  // A binary value holds a literal kept by DomBuilder. Without '.', 'e' or 'E' it was an integer
  // too large for uint64, such as 18446744073709551616. Otherwise it had a fraction or exponent,
  // so even 1.0 is refused as not an integer.
  if (v.is_binary()) {
    const auto& raw = v.get_binary();
    const std::string literal(raw.begin(), raw.end());
    if (literal.find_first_of(".eE") == std::string::npos) {
      return fail(place + ": " + literal + " is out of range for a 64-bit integer",
                  ErrorKind::invalid);
    }
    return fail(place + ": expected an integer, found " + literal, ErrorKind::invalid);
  }
  return type_error(place, "an integer", v);
}

Status read(const json& v, const std::string& place, Timestamp& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return type_error(place, "a time", v);
  auto t = parse_rfc3339(v.get_ref<const std::string&>());
  // The parser's message already quotes the text, so only the place is put in front.
  if (!t) return fail(place + ": " + t.error().message(), ErrorKind::invalid);
  out = *t;
  return {};
}

Status read(const json& v, const std::string& place, std::optional<Timestamp>& out) {
  // An explicit null clears any earlier value; the non-optional overload would leave it set.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  Timestamp t;
  TRY(read(v, place, t));
  out = t;
  return {};
}

Status read(const json& v, const std::string& place, ServerConfig& out);
Status read(const json& v, const std::string& place, UserConfig& out);
Status read(const json& v, const std::string& place, AdminConfig& out);
Status read(const json& v, const std::string& place, SecurityConfig& out);
Status read(const json& v, const std::string& place, BanEscalation& out);
Status read(const json& v, const std::string& place, LogConfig& out);
Status read(const json& v, const std::string& place, HookConfig& out);
Status read(const json& v, const std::string& place, CommandConfig& out);
Status read(const json& v, const std::string& place, TokenConfig& out);

// A list; null gives the empty list, a null element the element's zero value.
template <class T>
Status read(const json& v, const std::string& place, std::vector<T>& out) {
  // Clearing first means a null or failed read never keeps elements read before.
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return type_error(place, "a list", v);
  out.resize(v.size());
  // The first failing element stops the read, with its index in the place.
  for (size_t i = 0; i < v.size(); ++i) TRY(read(v[i], element(place, i), out[i]));
  return {};
}

// An optional section; null leaves it absent.
template <class T>
Status read(const json& v, const std::string& place, std::optional<T>& out) {
  out.reset();
  if (v.is_null()) return {};
  // The section is built apart and stored only on success, so a failure leaves the optional empty.
  T section;
  TRY(read(v, place, section));
  out = std::move(section);
  return {};
}

template <class T>
Status field(const Fields& f, std::string_view key, T& out) {
  const json* v = f.find(key);
  // An absent key leaves `out` unchanged. Null instead goes to the reader, which clears lists and
  // optionals.
  if (v == nullptr) return {};
  return read(*v, child(f.place(), key), out);
}

// Checks that `v` is an object and gives its fields; a null object reads as an empty one.
Result<Fields> object(const json& v, const std::string& place,
                      std::initializer_list<std::string_view> keys) {
  // Static, because the returned Fields keeps a reference to it.
  static const json empty = json::object();
  if (v.is_null()) return Fields(empty, place);
  // The top level has no place of its own, so its error says "configuration: expected an object,
  // ...".
  if (!v.is_object()) return type_error(place.empty() ? "configuration" : place, "an object", v);
  Fields f(v, place);
  TRY(f.known(keys));
  return f;
}

Status read(const json& v, const std::string& place, ServerConfig& out) {
  const Fields f =
      TRY(object(v, place,
                 {"protocol", "bind", "port", "disabled", "idle_timeout_minutes", "passive_ports",
                  "public_host", "tls_mode", "cert_file", "key_file", "host_key_file"}));
  TRY(field(f, "protocol", out.Protocol));
  TRY(field(f, "bind", out.Bind));
  TRY(field(f, "port", out.Port));
  TRY(field(f, "disabled", out.Disabled));
  TRY(field(f, "idle_timeout_minutes", out.IdleTimeoutMinutes));
  TRY(field(f, "passive_ports", out.PassivePorts));
  TRY(field(f, "public_host", out.PublicHost));
  TRY(field(f, "tls_mode", out.TLSMode));
  TRY(field(f, "cert_file", out.CertFile));
  TRY(field(f, "key_file", out.KeyFile));
  TRY(field(f, "host_key_file", out.HostKeyFile));
  return {};
}

Status read(const json& v, const std::string& place, UserConfig& out) {
  const Fields f =
      TRY(object(v, place, {"username", "password", "password_hash", "home", "permissions"}));
  TRY(field(f, "username", out.Username));
  TRY(field(f, "password", out.Password));
  TRY(field(f, "password_hash", out.PasswordHash));
  TRY(field(f, "home", out.Home));
  TRY(field(f, "permissions", out.Permissions));
  return {};
}

Status read(const json& v, const std::string& place, AdminConfig& out) {
  const Fields f = TRY(object(v, place, {"bind", "port", "password_hash"}));
  TRY(field(f, "bind", out.Bind));
  TRY(field(f, "port", out.Port));
  TRY(field(f, "password_hash", out.PasswordHash));
  return {};
}

Status read(const json& v, const std::string& place, BanEscalation& out) {
  const Fields f = TRY(object(v, place, {"ban_multiplier", "ban_max_minutes", "ban_memory_hours"}));
  TRY(field(f, "ban_multiplier", out.Multiplier));
  TRY(field(f, "ban_max_minutes", out.MaxMinutes));
  TRY(field(f, "ban_memory_hours", out.MemoryHours));
  return {};
}

Status read(const json& v, const std::string& place, SecurityConfig& out) {
  const Fields f =
      TRY(object(v, place,
                 {"allow", "deny", "max_connections", "max_connections_per_ip",
                  "max_login_failures", "ban_minutes", "max_upload_mb", "ban_escalation"}));
  TRY(field(f, "allow", out.Allow));
  TRY(field(f, "deny", out.Deny));
  TRY(field(f, "max_connections", out.MaxConnections));
  TRY(field(f, "max_connections_per_ip", out.MaxConnectionsPerIP));
  TRY(field(f, "max_login_failures", out.MaxLoginFailures));
  TRY(field(f, "ban_minutes", out.BanMinutes));
  TRY(field(f, "max_upload_mb", out.MaxUploadMB));
  TRY(field(f, "ban_escalation", out.BanEscalation));
  return {};
}

Status read(const json& v, const std::string& place, LogConfig& out) {
  const Fields f = TRY(object(v, place, {"save", "retention_days", "max_mb"}));
  TRY(field(f, "save", out.Save));
  TRY(field(f, "retention_days", out.RetentionDays));
  TRY(field(f, "max_mb", out.MaxMB));
  return {};
}

Status read(const json& v, const std::string& place, HookConfig& out) {
  const Fields f = TRY(object(v, place, {"url", "events", "secret", "disabled", "has_secret"}));
  TRY(field(f, "url", out.URL));
  TRY(field(f, "events", out.Events));
  TRY(field(f, "secret", out.Secret));
  TRY(field(f, "disabled", out.Disabled));
  TRY(field(f, "has_secret", out.HasSecret));
  return {};
}

Status read(const json& v, const std::string& place, CommandConfig& out) {
  const Fields f = TRY(
      object(v, place, {"name", "events", "path", "args", "timeout_seconds", "stdin", "disabled"}));
  TRY(field(f, "name", out.Name));
  TRY(field(f, "events", out.Events));
  TRY(field(f, "path", out.Path));
  TRY(field(f, "args", out.Args));
  TRY(field(f, "timeout_seconds", out.TimeoutSeconds));
  TRY(field(f, "stdin", out.Stdin));
  TRY(field(f, "disabled", out.Disabled));
  return {};
}

Status read(const json& v, const std::string& place, TokenConfig& out) {
  const Fields f = TRY(object(v, place, {"id", "label", "hash", "scope", "created", "last_used"}));
  TRY(field(f, "id", out.ID));
  TRY(field(f, "label", out.Label));
  TRY(field(f, "hash", out.Hash));
  TRY(field(f, "scope", out.Scope));
  TRY(field(f, "created", out.Created));
  TRY(field(f, "last_used", out.LastUsed));
  return {};
}

Status read(const json& v, Config& out) {
  const Fields f = TRY(object(v, "",
                              {"root", "data_dir", "servers", "users", "admin", "security", "log",
                               "hooks", "commands", "api_tokens"}));
  TRY(field(f, "root", out.Root));
  TRY(field(f, "data_dir", out.DataDir));
  TRY(field(f, "servers", out.Servers));
  TRY(field(f, "users", out.Users));
  TRY(field(f, "admin", out.Admin));
  TRY(field(f, "security", out.Security));
  TRY(field(f, "log", out.Log));
  TRY(field(f, "hooks", out.Hooks));
  TRY(field(f, "commands", out.Commands));
  TRY(field(f, "api_tokens", out.Tokens));
  // Only a missing key or null counts as absent; "hooks": [] gives false, so an empty list is a
  // real choice.
  const auto absent = [&](std::string_view key) {
    const json* list = f.find(key);
    return list == nullptr || list->is_null();
  };
  out.HooksAbsent = absent("hooks");
  out.CommandsAbsent = absent("commands");
  return {};
}

}  // namespace

Result<Config> Parse(std::string_view text) {
  json dom;
  try {
    DomBuilder builder(dom);
    // Not strict: only the first value counts, whatever follows it is ignored.
    if (!json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/false)) {
      std::string message = builder.error();
      // Covers a parse that fails with no message recorded.
      if (message.empty()) message = "malformed JSON";
      return fail(std::move(message), ErrorKind::invalid);
    }
  } catch (const json::exception& e) {
    // Turns any exception the parser throws into the same kind of error as a refused parse.
    return fail(DomBuilder::strip_prefix(e.what()), ErrorKind::invalid);
  }
  Config config;
  // A second phase: the tree is complete before any record field is read. Exceptions from the json
  // accessors become errors here too.
  try {
    TRY(read(dom, config));
  } catch (const json::exception& e) {
    return fail(DomBuilder::strip_prefix(e.what()), ErrorKind::invalid);
  }
  return config;
}

}  // namespace qs::config
