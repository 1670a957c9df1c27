/*
 * Registers options that point at the caller's variables, then parses arguments and writes each
 * value through those pointers. Every option must be registered before parse() runs, and the
 * variables must outlive it. Each problem goes through fail(), which prints the problem and the
 * usage and yields exit status 2.
 */
#include "app/flags.h"

#include <algorithm>

namespace qs::app {

void FlagSet::text(std::string name, std::string* value, std::string help,
                   std::string placeholder) {
  // A text option sets only `text` and leaves `boolean` null; parse() tells the two kinds apart by
  // which pointer is set.
  flags_.push_back({std::move(name), std::move(help), std::move(placeholder), value, nullptr});
}

void FlagSet::boolean(std::string name, bool* value, std::string help) {
  flags_.push_back({std::move(name), std::move(help), {}, nullptr, value});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  auto it =
      std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
  // Linear search: with two options of one name, the first registered wins.
  return it == flags_.end() ? nullptr : &*it;
}

void FlagSet::usage(std::ostream& os) const {
  os << "Usage of " << program_ << ":\n";
  for (const Flag& f : flags_) {
    os << "  -" << f.name;
    if (f.text) os << " " << f.placeholder;
    os << "\n    \t" << f.help << "\n";
  }
}

int FlagSet::fail(std::ostream& err, const std::string& problem) const {
  err << problem << "\n";
  usage(err);
  return 2;
}

std::optional<int> FlagSet::parse(std::span<const std::string> args, std::ostream& out,
                                  std::ostream& err) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" is shorter than two characters, so it ends the options like any plain argument.
    if (arg.size() < 2 || arg[0] != '-') return std::nullopt;  // first argument that is no option
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) return std::nullopt;  // "--" ends the options
    std::string_view name = arg.substr(dashes);
    // Refuses forms such as "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(err, "bad flag syntax: " + std::string(arg));
    }
    std::optional<std::string_view> inline_value;
    // Splits at the first "=" only: "-config=a=b" gives the name "config" and the value "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Flag* flag = find(name);
    if (!flag) {
      // -h and -help answer only when no option of that name was registered.
      if (name == "h" || name == "help") {
        usage(out);
        return 0;
      }
      return fail(err, "flag provided but not defined: -" + std::string(name));
    }
    // A boolean never takes the next argument: "-v false" sets true, and parsing then stops at
    // "false".
    if (flag->boolean) {
      if (!inline_value || *inline_value == "true") {
        *flag->boolean = true;
      } else if (*inline_value == "false") {
        *flag->boolean = false;
      } else {
        return fail(err, "invalid boolean value \"" + std::string(*inline_value) + "\" for -" +
                             std::string(name));
      }
      continue;
    }
    if (inline_value) {
      *flag->text = std::string(*inline_value);
    } else if (i + 1 < args.size()) {
      *flag->text = args[++i];
    } else {
      return fail(err, "flag needs an argument: -" + std::string(name));
    }
  }
  return std::nullopt;
}

}  // namespace qs::app
