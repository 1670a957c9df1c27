// Values derived from the records, and the two checks shared with other modules.
#include <gtest/gtest.h>

#include "config/config.h"

namespace {

using qs::config::ServerConfig;
using qs::config::UserConfig;

// Each case sets only PassivePorts and reads PassiveRange(). An empty value is no error and leaves
// the range unset. Spaces around the text and around the dash are trimmed, and a leading plus is
// accepted. A value with no dash gets the shorter message in `first`. Every other failure,
// including a zero port, a reversed range, a port above 65535, a negative start, a missing end,
// letters and a number too big for any integer type, gets the "within 1-65535" message.
TEST(PassiveRange, Cases) {
  const std::string first = "passive_ports \"50000\": want \"start-end\"";
  struct Case {
    std::string text;
    int from = 0, to = 0;
    bool set = false;
    std::string error;
  };
  const Case cases[] = {
      {"", 0, 0, false, ""},
      {" 50000 - 50100 ", 50000, 50100, true, ""},
      {"\t1-65535\n", 1, 65535, true, ""},
      {"+7-7", 7, 7, true, ""},
      {"50000", 0, 0, false, first},
      {"0-10", 0, 0, false, "passive_ports \"0-10\": want \"start-end\" within 1-65535"},
      {"100-50", 0, 0, false, "passive_ports \"100-50\": want \"start-end\" within 1-65535"},
      {"1-65536", 0, 0, false, "passive_ports \"1-65536\": want \"start-end\" within 1-65535"},
      {"-5-10", 0, 0, false, "passive_ports \"-5-10\": want \"start-end\" within 1-65535"},
      {"5-", 0, 0, false, "passive_ports \"5-\": want \"start-end\" within 1-65535"},
      {"a-b", 0, 0, false, "passive_ports \"a-b\": want \"start-end\" within 1-65535"},
      {"1-99999999999999999999", 0, 0, false,
       "passive_ports \"1-99999999999999999999\": want \"start-end\" within 1-65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ServerConfig s;
    s.PassivePorts = c.text;
    auto r = s.PassiveRange();
    // A non-empty expected error marks a case that must fail, and only its message is checked.
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first, c.from);
    EXPECT_EQ(r->last, c.to);
    EXPECT_EQ(r->set, c.set);
  }
}

// HomeDir() falls back to the username when Home is empty. Otherwise it turns backslashes into
// slashes and resolves "." and ".." by text alone. Leading ".." stays on a relative path, for
// example "x\..\..\y" becomes "x/../../y", then "../y". A path that resolves to nothing, such as
// "a/..", becomes ".".
TEST(HomeDir, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "anna"},  // the username, unchanged
      {"docs\\public", "docs/public"},
      {"./a/../b", "b"},
      {".", "."},
      {"x\\..\\..\\y", "../y"},
      {"a//b/./", "a/b"},
      {"a/..", "."},
      {"../../x/../y", "../../y"},
      {"/srv/../x", "/x"},
      {"\\x", "/x"},
  };
  for (const auto& [home, want] : cases) {
    SCOPED_TRACE(home);
    UserConfig u;
    u.Username = "anna";
    u.Home = home;
    EXPECT_EQ(u.HomeDir(), want);
  }
}

// Addr() joins Bind and Port with a colon. It brackets a bind that is an IPv6 address and leaves
// an empty bind as a bare ":port". AdminConfig formats its address the same way.
TEST(Addr, BracketsIPv6) {
  ServerConfig s;
  s.Port = 2222;
  s.Bind = "::";
  EXPECT_EQ(s.Addr(), "[::]:2222");
  s.Bind = "0.0.0.0";
  s.Port = 2121;
  EXPECT_EQ(s.Addr(), "0.0.0.0:2121");
  s.Bind = "";
  EXPECT_EQ(s.Addr(), ":2121");
  qs::config::AdminConfig a;
  a.Bind = "::1";
  a.Port = 8080;
  EXPECT_EQ(a.Addr(), "[::1]:8080");
}

TEST(ParseNetwork, Cases) {
  const std::pair<std::string, std::string> good[] = {
      {" 10.0.0.0/8\t", "10.0.0.0/8"},
      {"192.168.1.7/24", "192.168.1.0/24"},
      {"192.0.2.1", "192.0.2.1/32"},
      {"::ffff:192.0.2.1", "192.0.2.1/32"},
      {"fe80::1%eth0", "fe80::1/128"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      // An IPv4-mapped network of 96 bits or more is the IPv4 network it maps.
      {"::ffff:10.1.2.3/104", "10.0.0.0/8"},
      {"::ffff:10.1.2.3/128", "10.1.2.3/32"},
      {"::ffff:0:0/96", "0.0.0.0/0"},
      // A shorter one reaches beyond the mapped range and stays IPv6.
      {"::ffff:10.0.0.0/80", "::/80"},
  };
  for (const auto& [text, want] : good) {
    SCOPED_TRACE(text);
    auto n = qs::config::ParseNetwork(text);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->to_string(), want);
  }
  // The refused texts include a space inside the text, which is not trimmed away. The error
  // message quotes the trimmed text, so the lone space appears as "".
  for (const std::string text :
       {"10.0.0.300", " ", "10.0.0.0/33", "10.0.0.0/", "host", "10.0.0.1 /8"}) {
    SCOPED_TRACE(text);
    auto n = qs::config::ParseNetwork(text);
    ASSERT_FALSE(n);
    // Only the blank case changes when trimmed; the others have no outer white space.
    const std::string trimmed(text == " " ? "" : text);
    EXPECT_EQ(n.error().message(),
              "\"" + trimmed + "\" is not an IP address or a network like 192.168.1.0/24");
  }
}

// ValidTokenLabel returns an empty string for an accepted label and the reason otherwise. Length
// is counted in characters, so 64 two-byte characters pass. White space alone, tab, DEL and NUL
// are refused, while the inner spaces and the C1 case pass.
TEST(ValidTokenLabel, Cases) {
  std::string accented64;
  for (int i = 0; i < 64; ++i) accented64 += "\xc3\xa9";  // é, two bytes, one character
  const std::string too_long = "the label must be at most 64 characters";
  const std::string control = "the label must not contain control characters";
  const std::pair<std::string, std::string> cases[] = {
      {"", "give the token a label"},
      {" \t\xc2\xa0", "give the token a label"},  // white space only, no-break space included
      {std::string(64, 'a'), ""},
      {std::string(65, 'a'), too_long},
      {accented64, ""},
      {accented64 + "e", too_long},
      {std::string(64, '\xff'), ""},  // each invalid byte is one character
      {std::string(65, '\xff'), too_long},
      {"ci\tjob", control},
      {"ci\x7f", control},
      {std::string("a\0b", 3), control},
      {"\xc2\x85 C1 is fine", ""},
      {"  spaced  ", ""},
  };
  for (const auto& [label, want] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(qs::config::ValidTokenLabel(label), want);
  }
}

}  // namespace
