// Command lines, replies and client paths: the text the control connection carries.
#include "ftpd/engine/command.h"

namespace qs::ftpd::engine {

namespace {

constexpr unsigned char kIAC = 255;
constexpr unsigned char kWill = 251;
constexpr unsigned char kDont = 254;
constexpr size_t kMaxVerb = 8;

}  // namespace

void LineReader::feed(std::string_view bytes) {
  // Lines already handed out by next() are dropped only once every one has been taken, so taken_
  // stays a valid index into ready_ between calls.
  if (taken_ == ready_.size()) {
    ready_.clear();
    taken_ = 0;
  }
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (telnet_) {
      case Telnet::iac:
        // IAC IAC is the data byte 255; WILL/WONT/DO/DONT take one more byte; any other
        // command (IP, DM, AYT, ...) is complete and means nothing to a file server.
        telnet_ = Telnet::none;
        if (c == kIAC)
          push(ch);
        else if (c >= kWill && c <= kDont)
          telnet_ = Telnet::option;
        continue;
      // The byte after WILL, WONT, DO or DONT is the option code and is dropped whatever its
      // value, even 255.
      case Telnet::option:
        telnet_ = Telnet::none;
        continue;
      case Telnet::none:
        break;
    }
    if (c == kIAC) {
      telnet_ = Telnet::iac;
      continue;
    }
    if (ch == '\n') {
      // A CR just pushed is removed again, so "ABOR\r\n" gives "ABOR". After CR NUL, cr_ is
      // already false and the CR stays in the line.
      if (cr_ && !current_.empty()) current_.pop_back();
      end_line();
      continue;
    }
    if (ch == '\0') {
      // CR NUL keeps the CR as part of the line; a NUL anywhere else is dropped.
      cr_ = false;
      continue;
    }
    push(ch);
    // Set after push, because push clears cr_ for every byte.
    cr_ = ch == '\r';
  }
}

void LineReader::push(char c) {
  cr_ = false;
  if (overflow_) return;
  // One byte beyond the limit, for the CR of a CR LF that ends a line of exactly kMaxLine.
  if (current_.size() > kMaxLine) {
    overflow_ = true;
    current_.clear();
    // Releases the memory of the discarded line, not just its contents.
    current_.shrink_to_fit();
    return;
  }
  current_.push_back(c);
}

void LineReader::end_line() {
  // Catches a line that push accepted up to kMaxLine + 1 bytes without a CR to drop. For example,
  // 4097 bytes then LF is too long, while 4096 bytes then CR LF is not.
  if (current_.size() > kMaxLine) overflow_ = true;
  Line line;
  line.too_long = overflow_;
  // A too-long line is reported with empty text.
  if (!overflow_) line.text = std::move(current_);
  ready_.push_back(std::move(line));
  current_.clear();
  overflow_ = false;
  cr_ = false;
}

std::optional<LineReader::Line> LineReader::next() {
  if (taken_ == ready_.size()) return std::nullopt;
  return std::move(ready_[taken_++]);
}

std::optional<Command> parse_command(std::string_view line) {
  // Without a space the whole line is the verb and arg stays empty. A leading space gives an empty
  // verb and so no command. "retr a b" gives verb RETR and arg "a b".
  const size_t space = line.find(' ');
  const std::string_view verb = line.substr(0, space);
  if (verb.empty() || verb.size() > kMaxVerb) return std::nullopt;
  Command cmd;
  for (const char c : verb) {
    if (c >= 'a' && c <= 'z')
      cmd.verb.push_back(static_cast<char>(c - 'a' + 'A'));
    else if (c >= 'A' && c <= 'Z')
      cmd.verb.push_back(c);
    else
      return std::nullopt;
  }
  if (space != std::string_view::npos) cmd.arg = line.substr(space + 1);
  return cmd;
}

std::string format_reply(int code, std::string_view text) {
  // Starts with one empty line, so an empty text still yields "code SP CRLF".
  std::vector<std::string> lines(1);
  for (const char c : text) {
    if (c == '\n') {
      lines.emplace_back();
    } else if (c == '\r') {
      lines.back().append("\r\0", 2);
    } else {
      lines.back().push_back(c);
    }
  }
  const std::string number = std::to_string(code);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool first = i == 0;
    const bool last = i + 1 == lines.size();
    // Worked example: code 250 with text "a\nb\nc" gives "250-a\r\n b\r\n250 c\r\n".
    if (first)
      out += number + (last ? " " : "-");
    else if (last)
      out += number + " ";
    else
      out += ' ';
    out += lines[i];
    out += "\r\n";
  }
  return out;
}

std::optional<std::string> quote_path(std::string_view path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '\n' || c == '\0') return std::nullopt;
    // Each quote is doubled, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

bool listable_name(std::string_view name) {
  // The explicit length 3 makes the NUL part of the set instead of ending it.
  return name.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string resolve_path(std::string_view cwd, std::string_view arg) {
  std::vector<std::string_view> elems;
  auto add = [&elems](std::string_view p) {
    while (!p.empty()) {
      const size_t slash = p.find('/');
      const std::string_view elem = p.substr(0, slash);
      // After the last element p becomes empty, which ends the loop.
      p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
      if (elem.empty() || elem == ".") continue;
      if (elem == "..") {
        // A ".." with no elements left is ignored, so the path stays at "/".
        if (!elems.empty()) elems.pop_back();
        continue;
      }
      elems.push_back(elem);
    }
  };
  // A relative argument builds on cwd's elements. For example, cwd "/a/b" with arg "../c" gives
  // "/a/c".
  if (!arg.starts_with('/')) add(cwd);
  add(arg);
  std::string out;
  for (const std::string_view elem : elems) {
    out += '/';
    out += elem;
  }
  return out.empty() ? "/" : out;
}

std::string parent_path(std::string_view path) {
  const size_t slash = path.rfind('/');
  // "/a" has its slash at 0 and gives "/"; "/a/b" gives "/a".
  if (slash == 0 || slash == std::string_view::npos) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view last_element(std::string_view path) {
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  // "/a/b" gives "b", a view into the caller's string.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace qs::ftpd::engine
