// The control connection's text layer: line splitting, verbs, reply framing, path quoting and
// path resolution.
#include "ftpd/engine/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftpd/engine/listing.h"

namespace qs::ftpd::engine {
namespace {

std::vector<std::string> lines_of(std::string_view stream, size_t chunk = 0) {
  LineReader r;
  if (chunk == 0) {
    r.feed(stream);
  } else {
    for (size_t i = 0; i < stream.size(); i += chunk) r.feed(stream.substr(i, chunk));
  }
  std::vector<std::string> out;
  while (auto line = r.next()) out.push_back(line->too_long ? "<too long>" : line->text);
  return out;
}

TEST(LineReader, SplitsTelnetLines) {
  const struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"USER a\r\nPASS b\r\n", {"USER a", "PASS b"}},
      {"NOOP\n", {"NOOP"}},
      {"NOOP", {}},                                         // no end of line yet
      {std::string("STOR a\r\0b\r\n", 11), {"STOR a\rb"}},  // RFC 2640 CR NUL
      {std::string("NO\0OP\r\n", 7), {"NOOP"}},
      {"\xff\xf4\xff\xf2"
       "ABOR\r\n",
       {"ABOR"}},                            // IAC IP IAC DM
      {"\xff\xfb\x01NOOP\r\n", {"NOOP"}},    // IAC WILL ECHO
      {"STOR \xff\xff\r\n", {"STOR \xff"}},  // IAC IAC is a data byte
      {"a\rb\r\n", {"a\rb"}},
      {"\r\n\r\n", {"", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines_of(c.in), c.want) << c.in;
    EXPECT_EQ(lines_of(c.in, 1), c.want) << "byte by byte: " << c.in;
  }
}

TEST(LineReader, BoundsTheLineAndRecovers) {
  const std::string longest(kMaxLine, 'x');
  EXPECT_EQ(lines_of(longest + "\r\nNOOP\r\n"), (std::vector<std::string>{longest, "NOOP"}));
  EXPECT_EQ(lines_of(longest + "y\r\nNOOP\r\n"), (std::vector<std::string>{"<too long>", "NOOP"}));
  // A flood without an end of line never grows the buffer beyond one line.
  LineReader r;
  for (int i = 0; i < 1000; ++i) r.feed(std::string(65536, 'z'));
  EXPECT_FALSE(r.next());
  r.feed("\nQUIT\r\n");
  auto first = r.next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->too_long);
  EXPECT_EQ(r.next()->text, "QUIT");
}

TEST(ParseCommand, VerbsAndArguments) {
  const struct {
    std::string line;
    bool ok;
    std::string verb, arg;
  } cases[] = {
      {"user alice", true, "USER", "alice"},
      {"STOR  two  spaces ", true, "STOR", " two  spaces "},
      {"PWD", true, "PWD", ""},
      {"", false, "", ""},
      {" NOOP", false, "", ""},
      {"N0OP", false, "", ""},
      {"TOOLONGVERB x", false, "", ""},
      {"\xc3\xa9T", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto cmd = parse_command(c.line);
    ASSERT_EQ(cmd.has_value(), c.ok) << c.line;
    if (!cmd) continue;
    EXPECT_EQ(cmd->verb, c.verb);
    EXPECT_EQ(cmd->arg, c.arg);
  }
}

TEST(FormatReply, NoTextCanEndTheReplyEarly) {
  EXPECT_EQ(format_reply(200, "OK"), "200 OK\r\n");
  EXPECT_EQ(format_reply(211, "Features:\nSIZE\nEnd"), "211-Features:\r\n SIZE\r\n211 End\r\n");
  // A name holding "\r\n226 ..." stays inside the one reply.
  EXPECT_EQ(format_reply(550, "open /a\r\n226 done: no such file"),
            std::string("550-open /a\r\0\r\n", 15) + "550 226 done: no such file\r\n");
}

TEST(QuotePath, DoublesQuotesAndRefusesLineBreaks) {
  EXPECT_EQ(quote_path("/a \"b\""), "\"/a \"\"b\"\"\"");
  EXPECT_EQ(quote_path("/cr\rname"), "\"/cr\rname\"");
  EXPECT_FALSE(quote_path("/lf\nname"));
  EXPECT_FALSE(quote_path(std::string_view("/nul\0", 5)));
  EXPECT_TRUE(listable_name("plain name"));
  EXPECT_FALSE(listable_name("x\r\n-rw-r--r-- forged"));
}

TEST(ResolvePath, StaysUnderTheRoot) {
  const struct {
    std::string cwd, arg, want;
  } cases[] = {
      {"/", "a", "/a"},
      {"/a", "b/../c", "/a/c"},
      {"/a", "/x//y/", "/x/y"},
      {"/a/b", "../../..", "/"},
      {"/", "../../etc/passwd", "/etc/passwd"},
      {"/a", ".", "/a"},
      {"/a", "", "/a"},
      {"/", "a\\..\\b", "/a\\..\\b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_path(c.cwd, c.arg), c.want) << c.cwd << " " << c.arg;
  EXPECT_EQ(parent_path("/a/b"), "/a");
  EXPECT_EQ(parent_path("/a"), "/");
  EXPECT_EQ(last_element("/a/b"), "b");
  EXPECT_EQ(last_element("/"), "/");
}

TEST(FactTime, ReadsWhatItWrites) {
  const auto t = parse_fact_time("20240229235960");
  ASSERT_TRUE(t);
  EXPECT_EQ(fact_time(*t), "20240301000000");
  const auto frac = parse_fact_time("20250102030405.5");
  ASSERT_TRUE(frac);
  EXPECT_EQ(fact_time(*frac), "20250102030405");
  for (const char* bad : {"2025010203040", "20251302030405", "20250230030405", "2025010203040x",
                          "20250102030405.", "20250102030405.1234567890", "20250102250000"}) {
    EXPECT_FALSE(parse_fact_time(bad)) << bad;
  }
}

}  // namespace
}  // namespace qs::ftpd::engine
