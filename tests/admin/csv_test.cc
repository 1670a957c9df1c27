// The CSV export of the activity log: columns, quoting, the formula guard, buffering, the file
// variant and failures of reading and writing.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/internal.h"
#include "logbuf/store.h"
#include "support/fixtures.h"

namespace qs::admin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every expected export starts with this header: time, level and event lead each row, named
// attributes fill their own columns, and all other attributes are gathered as JSON in the last
// column, "other".
constexpr std::string_view kHeader =
    "time,level,event,proto,user,remote,path,target,bytes,error,other\n";

// 2025-01-31T22:59:59.75Z.
const SysNanos kWhen =
    std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + 22h + 59min + 59s + 750ms;

// A fresh buffer that keeps up to 1000 entries, fed through a JSON handler whose output is thrown
// away, so the export reads only what the buffer holds.
struct Log {
  std::shared_ptr<logbuf::Buffer> buf = logbuf::New(1000);
  std::shared_ptr<log::Handler> handler =
      buf->Handler(log::NewJSONHandler([](std::string_view) {}));

  // Every record gets the same instant, kWhen, shown in the zone `offset` seconds east of UTC. For
  // example, 3600 turns 22:59:59.75Z into 23:59:59+01:00, and the fraction is dropped. The
  // handler's result is ignored.
  void add(std::string event, std::vector<log::Attr> attrs, int32_t offset = 0,
           log::Level level = log::kInfo) {
    (void)handler->Handle(
        log::Record{Timestamp{kWhen, offset}, level, std::move(event), std::move(attrs)});
  }
  // Gathers the whole export with a receiver that accepts every piece. A failed export is marked
  // as a test failure, but the text gathered so far is still returned.
  std::string csv() const {
    std::string out;
    auto st = writeCSV(*buf, [&](std::string_view s) {
      out += s;
      return true;
    });
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return out;
  }
};

TEST(CSV, OneRowPerEntry) {
  struct Case {
    std::string name;
    std::vector<log::Attr> attrs;
    // The expected row begins at the comma after the event column, because the time, level and
    // event are the same for every case.
    std::string row;  // after time, level and event
  };
  // A cell whose first character is +, @, a tab, a carriage return or '-' gets a leading
  // apostrophe, as '-5 shows. The -1 inside the JSON is left alone because that cell starts with
  // '{'. A cell that starts with white space, a no-break space included, or holds a quote, a comma
  // or a line break, is put in double quotes.
  const std::vector<Case> cases = {
      {"named columns and the rest as JSON",
       {{"user", "alice"}, {"path", "/a b.txt"}, {"bytes", 1234}, {"output", "done"}},
       R"(,,alice,,/a b.txt,,1234,,"{""output"":""done""}")"},
      {"no attributes", {}, ",,,,,,,,"},
      {"formula in a path", {{"path", "=cmd|' /C calc'!A0"}}, ",,,,'=cmd|' /C calc'!A0,,,,"},
      {"every guarded first character",
       {{"proto", "+1"}, {"user", "@sum"}, {"remote", "\tx"}, {"target", "\ry"}, {"bytes", -5}},
       ",'+1,'@sum,'\tx,,\"'\ry\",'-5,,"},
      {"negative exit stays inside the JSON",
       {{"exit", -1}, {"reason", "x"}},
       R"(,,,,,,,,"{""exit"":-1,""reason"":""x""}")"},
      {"quoting",
       {{"user", "say \"hi\""}, {"path", "a,b"}, {"target", "two\nlines"}, {"error", " lead"}},
       ",,\"say \"\"hi\"\"\",,\"a,b\",\"two\nlines\",,\" lead\","},
      {"a no-break space first is white space",
       {{"user", "\u00a0x"}, {"path", "x y"}},
       ",,\"\u00a0x\",,x y,,,,"},
      {"markup escaped in the JSON, numbers kept as text",
       {{"note", "<a&b>"}, {"size", log::NumberText{"12.50"}}, {"ok", true}},
       R"(,,,,,,,,"{""note"":""\u003ca\u0026b\u003e"",""ok"":true,""size"":12.50}")"},
      {"remote address in brackets",
       {{"remote", "[::1]:2222"}, {"proto", "sftp"}},
       ",sftp,,[::1]:2222,,,,,"},
  };
  // Each case gets its own buffer, so its row is the only one after the header.
  for (const auto& c : cases) {
    Log log;
    log.add("upload", c.attrs, 3600);
    EXPECT_EQ(log.csv(),
              std::string(kHeader) + "2025-01-31T23:59:59+01:00,INFO,upload" + c.row + "\n")
        << c.name;
  }
}

// An offset of 0 prints Z. -(5*3600+30*60) = -19800 seconds turns 22:59:59Z into 17:29:59-05:30.
// Rows follow the order in which they were added.
TEST(CSV, TimesInTheirOwnZoneAndRowsInOrder) {
  Log log;
  log.add("login", {{"user", "bob"}}, 0, log::kWarn);
  log.add("logout", {}, -(5 * 3600 + 30 * 60), log::kError);
  EXPECT_EQ(log.csv(), std::string(kHeader) +
                           "2025-01-31T22:59:59Z,WARN,login,,bob,,,,,,\n"
                           "2025-01-31T17:29:59-05:30,ERROR,logout,,,,,,,,\n");
  // An empty buffer still exports the header.
  Log empty;
  EXPECT_EQ(empty.csv(), kHeader);
}

// The receiver gets whole 4096-byte pieces; the first refusal ends the export.
TEST(CSV, BufferedAndStoppedByAWriteError) {
  // Three hundred rows make the export longer than three 4096-byte pieces, so the cut below falls
  // on a full piece.
  Log log;
  for (int i = 0; i < 300; ++i) log.add("upload", {{"path", "/file-" + std::to_string(i)}});
  const std::string whole = log.csv();
  ASSERT_GT(whole.size(), 3u * 4096);

  std::vector<size_t> pieces;
  std::string got;
  auto st = writeCSV(*log.buf, [&](std::string_view s) {
    pieces.push_back(s.size());
    got += s;
    // Accepts the first piece (size 1 after it) and refuses the second (size 2), so exactly 8192
    // bytes are delivered before the export fails.
    return pieces.size() < 2;
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(pieces, (std::vector<size_t>{4096, 4096}));
  EXPECT_EQ(got, whole.substr(0, 8192));
}

// Segment file 1 holds one valid entry when the buffer starts keeping files there. A line over
// kMaxLine is added to it afterwards, and the export must fail on that line.
TEST(CSV, ReadErrorOfTheEventFilesEndsTheExport) {
  qs::testing::TempDir tmp;
  const fs::path dir = tmp / "events";
  fs::create_directories(dir);
  logbuf::Entry first{
      .ID = 1, .Time = Timestamp{kWhen, 0}, .Level = "INFO", .Event = "login", .Attrs = {}};
  { std::ofstream(dir / logbuf::segment_name(1)) << first.json() << "\n"; }

  Log log;
  // Keeping files in `dir`, where segment 1 already exists, makes the export read that file as
  // well as the memory buffer.
  ASSERT_TRUE(log.buf->Keep({.Dir = dir.string()}).has_value());
  // A line too long to trust ends the reading of its file.
  {
    std::ofstream(dir / logbuf::segment_name(1), std::ios::app)
        << std::string(logbuf::kMaxLine + 10, 'x') << "\n";
  }
  log.add("upload", {});

  std::string got;
  auto st = writeCSV(*log.buf, [&](std::string_view s) {
    got += s;
    return true;
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("line longer than"), std::string::npos)
      << st.error().message();
  (void)log.buf->Close();
}

TEST(CSV, WrittenToAFile) {
  qs::testing::TempDir tmp;
  Log log;
  log.add("mkdir", {{"path", "/d"}});

  // The target already holds 10000 bytes, more than the export. Equality with csv() below shows
  // the file is truncated rather than written over in place.
  const fs::path path = tmp / "export.csv";
  { std::ofstream(path) << std::string(10000, 'z'); }
  ASSERT_TRUE(detail::writeCSVFile(*log.buf, path.string()).has_value());
  EXPECT_EQ(qs::testing::read_text(path), log.csv());

  // A parent folder that does not exist makes opening fail. The error names the full path.
  auto st = detail::writeCSVFile(*log.buf, (tmp / "missing" / "export.csv").string());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "open " + (tmp / "missing" / "export.csv").string() + ": no such file or directory");
}

// The instant is 23:59:59.9Z. Under UTC0 the name keeps that day, and under CET-1 (one hour east)
// it moves to 20250201-005959; the fraction is dropped either way.
TEST(CSV, ExportFileNameInLocalTime) {
  const auto when =
      std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + 23h + 59min + 59s + 900ms;
  struct Case {
    const char* tz;
    std::string name;
  };
  for (const Case& c : {Case{"UTC0", "quaystone-log-20250131-235959.csv"},
                        Case{"CET-1", "quaystone-log-20250201-005959.csv"}}) {
    // tzset runs after the variable is set so the local-time conversion sees the new zone. The
    // final tzset re-reads TZ after ScopedEnv has restored it.
    qs::testing::ScopedEnv env("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(exportFileName(std::chrono::system_clock::time_point(when)), c.name) << c.tz;
  }
  ::tzset();
}

}  // namespace
}  // namespace qs::admin
