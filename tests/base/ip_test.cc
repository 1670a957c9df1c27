/*
 * Tests for IPAddr and Network. IPAddr parses IPv4 and IPv6 text, with an optional zone on IPv6,
 * and writes canonical text back. It also classifies addresses, unmaps IPv4-mapped addresses,
 * compares them and builds them from socket addresses. Network pairs an address with a prefix
 * length, clears the host bits and drops the zone, and it parses CIDR text and tests membership.
 * The tables list accepted and refused inputs, and the `ip` helper turns a parse failure into a
 * test failure.
 */
#include "base/ip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

namespace qs {
namespace {

// Records a failed parse as a test failure but returns a default, invalid address, so the rest of
// the case still runs.
IPAddr ip(std::string_view text) {
  auto a = IPAddr::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(IPAddr());
}

TEST(IPAddr, ParsesAndWritesCanonicalText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"192.0.2.1", "192.0.2.1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},
      {"1:0:0:1:1:0:0:1", "1::1:1:0:0:1"},     // equal runs: the first is shortened
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group stays
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::FFFF:c000:0201", "::ffff:192.0.2.1"},
      {"0:0:0:0:0:ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"64:ff9b::0.0.0.0", "64:ff9b::"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::ffff:10.0.0.1%en0", "::ffff:10.0.0.1%en0"},
  };
  for (const Case& c : cases) {
    auto a = IPAddr::parse(c.in);
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->to_string(), c.out) << c.in;
    // Parsing the canonical output must give back an equal address, so to_string and parse
    // round-trip.
    EXPECT_EQ(IPAddr::parse(c.out), a) << c.out;
  }
  // A default-constructed address is invalid and prints a fixed marker text.
  EXPECT_EQ(IPAddr().to_string(), "invalid IP");
}

TEST(IPAddr, RefusesMalformedText) {
  const std::string kInvalid[] = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "01.2.3.4",
      "1.2.3.04",
      "1.2.3.00",
      "0x1.2.3.4",
      "256.1.1.1",
      "1.2.3.1000",
      "1.2.3.-1",
      "+1.2.3.4",
      "1.2.3.4 ",
      " 1.2.3.4",
      "1..2.3",
      "1.2.3.4.",
      "1.2.3.4%eth0",
      "1.2.3.4/8",
      ":",
      ":::",
      "1:::2",
      "1::2::3",
      ":1::",
      ":1:2:3:4:5:6:7:8",
      "1::2:",
      "1:2:3:4:5:6:7:8:",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "::1:2:3:4:5:6:7:8",
      "12345::",
      "00000::",
      "g::",
      "::1%",
      "%eth0",
      "1:2:3:4:5:6:7:1.2.3.4",
      "1:2:3:4:5:1.2.3.4",
      "::1.2.3",
      "::1.2.3.4:5",
      "::1.2.3.4.5",
      "::256.1.1.1",
      "::01.2.3.4",
      "[::1]",
      std::string("::1\0", 4),
  };
  for (const std::string& text : kInvalid) EXPECT_FALSE(IPAddr::parse(text).has_value()) << text;
}

TEST(IPAddr, Classification) {
  struct Case {
    std::string text;
    bool v4, mapped, loopback;
  };
  for (const Case& c : {
           Case{"127.0.0.1", true, false, true},
           Case{"127.255.0.9", true, false, true},
           Case{"128.0.0.1", true, false, false},
           Case{"::1", false, false, true},
           Case{"::1%lo", false, false, true},
           Case{"::2", false, false, false},
           Case{"::", false, false, false},
           Case{"::ffff:127.0.0.1", false, true, true},
           Case{"::ffff:10.0.0.1", false, true, false},
           Case{"::fffe:10.0.0.1", false, false, false},
           Case{"1::ffff:10.0.0.1", false, false, false},
       }) {
    const IPAddr a = ip(c.text);
    EXPECT_EQ(a.is_v4(), c.v4) << c.text;
    EXPECT_EQ(a.is_v6(), !c.v4) << c.text;
    EXPECT_EQ(a.bit_len(), c.v4 ? 32 : 128) << c.text;
    EXPECT_EQ(a.is_v4_mapped(), c.mapped) << c.text;
    EXPECT_EQ(a.is_loopback(), c.loopback) << c.text;
  }
  EXPECT_FALSE(IPAddr().valid());
  EXPECT_FALSE(IPAddr().is_loopback());
  // An invalid address is neither family and reports a bit length of 0.
  EXPECT_EQ(IPAddr().bit_len(), 0);
}

TEST(IPAddr, UnmapZoneAndComparison) {
  const IPAddr mapped = ip("::ffff:192.0.2.1%eth0");
  EXPECT_EQ(mapped.zone(), "eth0");
  // Unmapping gives the plain IPv4 address, and the result equals one parsed without a zone.
  EXPECT_EQ(mapped.unmap(), ip("192.0.2.1"));
  EXPECT_EQ(mapped.unmap().to_string(), "192.0.2.1");
  // A native IPv6 address comes back unchanged from unmap, zone included.
  EXPECT_EQ(ip("fe80::1%eth0").unmap(), ip("fe80::1%eth0"));
  EXPECT_EQ(ip("fe80::1%eth0").without_zone(), ip("fe80::1"));
  // The zone is part of equality, and a mapped address is never equal to its IPv4 form.
  EXPECT_NE(ip("fe80::1%eth0"), ip("fe80::1"));
  EXPECT_NE(ip("::ffff:192.0.2.1"), ip("192.0.2.1"));
  EXPECT_LT(ip("10.0.0.1"), ip("10.0.0.2"));
  EXPECT_EQ(IPAddr::v4({10, 1, 2, 3}), ip("10.1.2.3"));
  const IPAddr six = ip("2001:db8::ff");
  EXPECT_EQ(six.bytes()[0], 0x20);
  EXPECT_EQ(six.bytes()[1], 0x01);
  // bytes() holds the address in network order, 16 bytes for IPv6.
  EXPECT_EQ(six.bytes()[15], 0xff);
}

TEST(IPAddr, FromSocketAddresses) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, "192.0.2.7", &sin.sin_addr), 1);
  auto a = IPAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&sin));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->to_string(), "192.0.2.7");

  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  ASSERT_EQ(::inet_pton(AF_INET6, "fe80::abcd", &sin6.sin6_addr), 1);
  a = IPAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&sin6));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->to_string(), "fe80::abcd");

  // An index that names no interface keeps its number.
  sin6.sin6_scope_id = 4000000;
  a = IPAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&sin6));
  ASSERT_TRUE(a.has_value());
  // A scope id of 4000000 is expected to match no interface, so it is written as the number.
  EXPECT_EQ(a->to_string(), "fe80::abcd%4000000");

  // The name lookup is checked only when this system has a "lo" interface.
  if (const unsigned lo = ::if_nametoindex("lo"); lo != 0) {
    sin6.sin6_scope_id = lo;
    a = IPAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&sin6));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->zone(), "lo");
  }

  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  EXPECT_FALSE(IPAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&sun)).has_value());
  // Families other than AF_INET and AF_INET6, and a null pointer, give no address.
  EXPECT_FALSE(IPAddr::from_sockaddr(nullptr).has_value());
}

TEST(Network, ClearsHostBitsAndDropsTheZone) {
  struct Case {
    std::string addr;
    int bits;
    std::string out;
  };
  for (const Case& c : {
           Case{"192.168.1.7", 24, "192.168.1.0/24"},
           Case{"10.255.255.255", 9, "10.128.0.0/9"},
           Case{"10.255.255.255", 0, "0.0.0.0/0"},
           Case{"10.255.255.255", 32, "10.255.255.255/32"},
           Case{"2001:db8:ffff::1", 36, "2001:db8:f000::/36"},
           Case{"fe80::1%eth0", 10, "fe80::/10"},
           Case{"fe80::1%eth0", 128, "fe80::1/128"},
       }) {
    const Network n(ip(c.addr), c.bits);
    EXPECT_EQ(n.to_string(), c.out) << c.addr << "/" << c.bits;
    EXPECT_EQ(n.bits(), c.bits);
    // The network never holds a zone, even when built from a zoned address.
    EXPECT_TRUE(n.addr().zone().empty());
  }
  // A network built on an invalid address is invalid.
  EXPECT_FALSE(Network(IPAddr(), 8).valid());
  EXPECT_EQ(Network().to_string(), "invalid network");
}

TEST(Network, ParseCidr) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : {
           Case{"192.168.1.7/24", "192.168.1.0/24"},
           Case{"1.2.3.4/32", "1.2.3.4/32"},
           Case{"0.0.0.0/0", "0.0.0.0/0"},
           Case{"::/0", "::/0"},
           Case{"2001:DB8::/32", "2001:db8::/32"},
           Case{"::1/128", "::1/128"},
           Case{"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104"},
       }) {
    auto n = Network::parse_cidr(c.in);
    ASSERT_TRUE(n.has_value()) << c.in;
    EXPECT_EQ(n->to_string(), c.out);
  }
  for (const char* bad : {
           "1.2.3.4",
           "1.2.3.4/",
           "/8",
           "1.2.3.4/33",
           "::/129",
           "1.2.3.4/-1",
           "1.2.3.4/+8",
           "1.2.3.4/08",
           "1.2.3.4/00",
           "1.2.3.4/ 8",
           "1.2.3.4/8 ",
           "1.2.3.4/8/8",
           "1.2.3/8",
           "fe80::1%eth0/64",
           "1.2.3.4/99999999999999999999",
           "1.2.3.4/0x8",
       }) {
    EXPECT_FALSE(Network::parse_cidr(bad).has_value()) << bad;
  }
}

TEST(Network, Contains) {
  struct Case {
    std::string net, addr;
    bool in;
  };
  for (const Case& c : {
           Case{"192.168.1.0/24", "192.168.1.0", true},
           Case{"192.168.1.0/24", "192.168.1.255", true},
           Case{"192.168.1.0/24", "192.168.2.1", false},
           Case{"10.128.0.0/9", "10.200.1.1", true},
           Case{"10.128.0.0/9", "10.127.255.255", false},
           Case{"0.0.0.0/0", "203.0.113.9", true},
           Case{"0.0.0.0/0", "::1", false},
           Case{"192.168.1.0/24", "::ffff:192.168.1.5", false},
           Case{"::/0", "192.168.1.5", false},
           Case{"2001:db8::/32", "2001:db8:ffff::1", true},
           Case{"2001:db8::/33", "2001:db8:8000::1", false},
           Case{"fe80::/10", "fe80::1%eth0", true},
           Case{"fe80::/10", "fec0::1", false},
           Case{"1.2.3.4/32", "1.2.3.4", true},
           Case{"1.2.3.4/32", "1.2.3.5", false},
       }) {
    auto n = Network::parse_cidr(c.net);
    ASSERT_TRUE(n.has_value()) << c.net;
    EXPECT_EQ(n->contains(ip(c.addr)), c.in) << c.net << " " << c.addr;
  }
  EXPECT_FALSE(Network::parse_cidr("0.0.0.0/0")->contains(IPAddr()));
  // Neither an invalid address nor a default network ever matches.
  EXPECT_FALSE(Network().contains(ip("1.2.3.4")));
}

}  // namespace
}  // namespace qs
