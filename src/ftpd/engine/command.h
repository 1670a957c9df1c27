// The control connection's text layer: command lines in, reply lines out, paths against the
// current folder. Everything here is pure and total, so that the fuzz target reaches all of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qs::ftpd::engine {

// The longest command line accepted, without its end of line. Paths are bounded by PATH_MAX on
// the host, so a verb, a space and such a path fit with room to spare.
inline constexpr size_t kMaxLine = 4096;

// Splits the control stream into command lines (RFC 959 section 4.1.3: Telnet end-of-line).
//
// Telnet commands are removed (IAC IAC is a 0xFF byte; IAC IP, IAC DM and the option
// negotiations are dropped), so the interrupt sequence that clients send before ABOR leaves just
// "ABOR". A line ends at LF, with or without CR before it. CR NUL stands for a CR inside a path
// (RFC 2640 section 3.1); any other NUL is dropped. A line longer than kMaxLine is discarded up
// to its end and reported as too long, so that a client can never make the server hold more
// than one line of memory.
class LineReader {
 public:
  struct Line {
    std::string text;
    bool too_long = false;
  };

  // Takes the next bytes of the stream.
  void feed(std::string_view bytes);
  // The next complete line, or nothing when more bytes are needed.
  std::optional<Line> next();

 private:
  enum class Telnet { none, iac, option };

  void push(char c);
  void end_line();

  std::vector<Line> ready_;
  size_t taken_ = 0;
  std::string current_;
  bool overflow_ = false;
  bool cr_ = false;  // the last byte of current_ is a CR that may begin CR LF or CR NUL
  Telnet telnet_ = Telnet::none;
};

// A command: its verb in upper case and its argument as sent (spaces inside kept).
struct Command {
  std::string verb;
  std::string arg;
};

// Reads "VERB" or "VERB SP argument". Nothing when the verb is empty, longer than four letters
// plus a few, or holds anything but ASCII letters: the line is then not a command at all.
std::optional<Command> parse_command(std::string_view line);

// One reply (RFC 959 section 4.2): "code SP text CRLF", or, for several lines,
// "code-first", the middle lines as they are (each indented by a space, so that none can be
// taken for the last), and "code SP last". Every CR in the text goes out as CR NUL (RFC 2640
// section 3.1) and every LF as a line break of the same reply, so that no text, whatever names
// it holds, can end the reply early or forge another one.
std::string format_reply(int code, std::string_view text);

// A path for the text of a reply, in double quotes with each quote doubled (RFC 959 appendix
// II), or nothing when it holds a LF or a NUL. Such a name cannot be sent on the control
// connection without ambiguity (RFC 2640 gives a form only for CR), so the command that would
// show it is refused instead.
std::optional<std::string> quote_path(std::string_view path);

// Whether a name may appear as one line of a listing on the data connection: no CR, LF or NUL,
// which would let a file name forge entries.
bool listable_name(std::string_view name);

// `arg` taken against the current folder `cwd` (absolute, clean) into an absolute clean path:
// "." and empty elements dropped, ".." never above "/". Backslashes stay part of names.
std::string resolve_path(std::string_view cwd, std::string_view arg);

// The folder above an absolute clean path ("/" for "/").
std::string parent_path(std::string_view path);

// The last element of an absolute clean path ("/" for "/").
std::string_view last_element(std::string_view path);

}  // namespace qs::ftpd::engine
