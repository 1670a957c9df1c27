// Command-line options in the usual form: -name value, -name=value, --name value, --name=value.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qs::app {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // An option that takes a value; `value` receives it and must outlive parse().
  void text(std::string name, std::string* value, std::string help, std::string placeholder);
  // An option without a value (a value "true" or "false" may follow after "=").
  void boolean(std::string name, bool* value, std::string help);

  // Parses the arguments after the program name; stops at the first argument that is not an
  // option, or after "--". Gives nothing when the program should go on, or the exit status it
  // should end with: 0 after -h or -help (usage on `out`), 2 after an unknown option or a
  // missing or bad value (the problem and the usage on `err`).
  std::optional<int> parse(std::span<const std::string> args, std::ostream& out, std::ostream& err);

  void usage(std::ostream& os) const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string placeholder;
    std::string* text = nullptr;
    bool* boolean = nullptr;
  };
  const Flag* find(std::string_view name) const;
  int fail(std::ostream& err, const std::string& problem) const;

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace qs::app
