/*
 * Tests for the error type and for the Result/Status flow built on it. Errors carry a message and
 * a kind, and `wrap` and `wrap_as` chain one error onto another as its cause. `is` searches that
 * whole chain for a kind. `sys_error` turns an errno value into a message and a kind. The `TRY`
 * macro either yields a Result's value or returns its error from the enclosing function, and the
 * tests trace it with the shared `steps` counter.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace qs {
namespace {

TEST(Error, WrapPutsContextInFrontAndKeepsTheCause) {
  Error inner("file missing", ErrorKind::not_exist);
  // Each wrap puts its context before the message it wraps, so two wraps give "starting: loading:
  // file missing".
  Error outer = wrap(wrap(inner, "loading"), "starting");
  EXPECT_EQ(outer.message(), "starting: loading: file missing");
  ASSERT_NE(outer.cause(), nullptr);
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->message(), "file missing");
  EXPECT_TRUE(is(outer, ErrorKind::not_exist));
  EXPECT_FALSE(is(outer, ErrorKind::permission));
  // An error built without a kind matches no kind.
  EXPECT_FALSE(is(Error("plain"), ErrorKind::not_exist));
}

TEST(Error, WrapAsHasItsOwnMessageAndKindAndStillFindsTheInnerKind) {
  Error mark("invalid configuration", ErrorKind::invalid_config);
  Error e =
      wrap_as(Error("denied", ErrorKind::permission), "servers[0].port: bad", ErrorKind::invalid);
  EXPECT_EQ(e.message(), "servers[0].port: bad");
  EXPECT_EQ(e.kind(), ErrorKind::invalid);
  EXPECT_TRUE(is(e, ErrorKind::permission));
  EXPECT_TRUE(is(wrap(mark, "saving"), ErrorKind::invalid_config));
}

TEST(Error, CopiesShareTheCauseSafely) {
  Error copy("x");
  {
    Error original = wrap(Error("deep", ErrorKind::exist), "ctx");
    // `original` is destroyed at the end of this block, so the checks below show the copy still
    // reaches the cause and its kind on its own.
    copy = original;
  }
  ASSERT_NE(copy.cause(), nullptr);
  EXPECT_EQ(copy.cause()->message(), "deep");
  EXPECT_TRUE(is(copy, ErrorKind::exist));
}

TEST(Error, SysErrorMessageAndKind) {
  struct Case {
    int errnum;
    ErrorKind kind;
    const char* reason;
  };
  for (const Case& c : {Case{ENOENT, ErrorKind::not_exist, "no such file or directory"},
                        Case{EEXIST, ErrorKind::exist, "file exists"},
                        Case{EACCES, ErrorKind::permission, "permission denied"},
                        Case{EPERM, ErrorKind::permission, "operation not permitted"},
                        Case{EIO, ErrorKind::none, "input/output error"}}) {
    Error e = sys_error(c.errnum, "open", "/srv/a b");
    EXPECT_EQ(e.message(), std::string("open /srv/a b: ") + c.reason);
    EXPECT_EQ(e.kind(), c.kind) << c.errnum;
    EXPECT_EQ(kind_of_errno(c.errnum), c.kind);
  }
  // Without a path argument, the message is only the operation, a colon and the reason.
  EXPECT_EQ(sys_error(EACCES, "bind").message(), "bind: permission denied");
}

Result<int> half(int n) {
  if (n % 2 != 0) return fail("odd number", ErrorKind::invalid);
  return n / 2;
}

Status check_positive(int n) {
  if (n <= 0) return fail("not positive");
  return {};
}

// Counts how far quarter got before returning, so each test case can show which TRY stopped it.
// quarter resets it on every call.
int steps = 0;

Result<int> quarter(int n) {
  steps = 0;
  int h = TRY(half(n));
  ++steps;
  TRY(check_positive(h));
  ++steps;
  // Trace for 8: half gives 4, steps becomes 1; 4 is positive, steps becomes 2; half(4) gives 2.
  return TRY(half(h));
}

Status quarter_status(int n) {
  TRY(quarter(n));
  return {};
}

TEST(Error, TryReturnsEarlyWithTheErrorOrYieldsTheValue) {
  ASSERT_TRUE(quarter(8).has_value());
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(steps, 2);

  auto odd = quarter(3);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().message(), "odd number");
  EXPECT_EQ(odd.error().kind(), ErrorKind::invalid);
  // For 3, the first half already fails, so steps stays 0 and the error from half comes back
  // unchanged.
  EXPECT_EQ(steps, 0);

  auto negative = quarter(-4);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().message(), "not positive");
  // For -4, half gives -2 and steps becomes 1, then check_positive stops it with its kinded-less
  // error.
  EXPECT_EQ(steps, 1);

  auto late = quarter(6);  // 6 → 3, then 3 is odd
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(steps, 2);

  EXPECT_TRUE(quarter_status(4).has_value());
  Status bad = quarter_status(0);
  ASSERT_FALSE(bad.has_value());
  // half(0) is 0, which check_positive refuses, and quarter_status passes that error on as a
  // Status.
  EXPECT_EQ(bad.error().message(), "not positive");
}

Result<size_t> length_twice(Result<std::string> named) {
  size_t first = TRY(named).size();
  // TRY is applied twice to the same named Result, so the first use must leave its value in place.
  // For "abc" that gives 3 + 3 = 6.
  return first + TRY(named).size();
}

TEST(Error, TryLeavesANamedResultIntact) {
  EXPECT_EQ(length_twice(std::string("abc")).value(), 6u);
  auto failed = length_twice(fail("none"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "none");
}

}  // namespace
}  // namespace qs
