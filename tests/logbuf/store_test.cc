/*
 * Tests the on-disk side of the buffer. Keep(Keep{Dir, MaxAge, MaxBytes}) ties a Buffer to a
 * folder of segment files named by segment_name(n), loads entries from the newest files into the
 * window and opens a new segment. Each new entry is then appended there as one JSON line, segments
 * rotate at 1 MiB or after 24 hours, and old ones are pruned by age and total size. Each walks the
 * files oldest first, or the window when no folder is kept. read_segment and decode_entry parse
 * single files and lines. Close stops file writing while the buffer keeps working in memory.
 */
#include "logbuf/store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "log/log.h"
#include "logbuf/logbuf.h"
#include "support/fixtures.h"
#include "support/process.h"

namespace qs::logbuf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qs::testing::read_text;
using qs::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// 1048576 bytes, the rotation size and the size of the filler files below.
constexpr int64_t kMiB = 1 << 20;

std::vector<uint64_t> ids(const std::vector<Entry>& entries) {
  std::vector<uint64_t> out;
  for (const Entry& e : entries) out.push_back(e.ID);
  return out;
}

// Event names show which lines a load picked up, where IDs alone could be renumbered.
std::vector<std::string> events(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.Event);
  return out;
}

std::vector<uint64_t> range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> out;
  for (uint64_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// The complete lines of a file, without their LFs; a trailing fragment is left out.
std::vector<std::string> lines_of(const fs::path& path) {
  // Text after the last LF is dropped, so a line cut off mid-write is never counted as a line.
  std::string text = read_text(path);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // directory_iterator gives no fixed order; sorting makes the comparisons stable, and the
  // zero-padded segment names then sort by number.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

void write_text(const fs::path& path, std::string_view text) {
  // Binary mode, so the text reaches the file byte for byte, with no newline translation.
  std::ofstream(path, std::ios::binary) << text;
}

// An event line as the program writes it.
std::string line(uint64_t id, std::string_view event, std::string_view attrs = "") {
  // A fixed time, and no attrs key unless attrs are given; it ends in LF, like each line the
  // program writes.
  std::string out = "{\"id\":" + std::to_string(id) +
                    ",\"time\":\"2025-06-01T10:00:00Z\",\"level\":\"INFO\",\"event\":\"" +
                    std::string(event) + "\"";
  if (!attrs.empty()) out += ",\"attrs\":" + std::string(attrs);
  return out + "}\n";
}

// n lines with consecutive IDs: lines(4, 3, …) gives IDs 4, 5 and 6.
std::string lines(uint64_t first_id, int n, std::string_view event) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line(first_id + i, event);
  return out;
}

void set_mtime(const fs::path& path, SysTime when) {
  // Splits the nanosecond count into whole seconds and a remainder, and sets both access and
  // modification time to that value.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                       {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Only the permission bits; 0 when stat fails, so a missing path fails any mode check.
  return st.st_mode & 07777;
}

// Each buffer gets a clock the test moves by hand; the event files go to a folder that does
// not exist yet.
class StoreTest : public ::testing::Test {
 protected:
  // Each buffer reads `now` through SetClock, so a test moves time by changing `now`, and rotation
  // and age limits follow.
  std::shared_ptr<Buffer> fresh(int capacity = 5000) {
    auto buf = New(capacity);
    buf->SetClock([this] { return now; });
    return buf;
  }

  static log::Logger logger_for(const std::shared_ptr<Buffer>& buf) {
    return log::Logger(buf->Handler(log::NewJSONHandler([](std::string_view) {})));
  }

  // A zero age or size means no limit there, as the "no limit" tests show.
  Keep keep(std::chrono::nanoseconds max_age = 0ns, int64_t max_bytes = 0) const {
    return Keep{.Dir = dir.string(), .MaxAge = max_age, .MaxBytes = max_bytes};
  }

  fs::path file(uint64_t n) const { return dir / segment_name(n); }

  // Gathers everything Each delivers and fails the test if the walk ends with an error.
  std::vector<Entry> each(const Buffer& buf) {
    std::vector<Entry> out;
    auto status = buf.Each([&](const Entry& e) -> Status {
      out.push_back(e);
      return {};
    });
    EXPECT_TRUE(status) << status.error().message();
    return out;
  }

  TempDir tmp;
  fs::path dir = tmp / "data" / "logs";
  SysTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
};

TEST_F(StoreTest, RestartContinuesTheNumberingInANewFile) {
  {
    auto buf = fresh();
    // Keep makes the folder as 0700 and creates segment 1 as 0600 at once, before anything is
    // logged.
    ASSERT_TRUE(buf->Keep(keep()));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(file(1)), 0600u);
    auto logger = logger_for(buf);
    logger.Info("connect", {{"remote", "192.0.2.1:5000"}});
    logger.Info("upload", {{"path", "a.txt"}, {"bytes", 1024}});
    logger.Warn("login_failed", {{"user", "anna"}});

    std::vector<std::string> want;
    for (const Entry& e : buf->After(0, 10)) want.push_back(e.json());
    // The file holds exactly Entry::json of each entry, one per line, in ID order.
    EXPECT_THAT(lines_of(file(1)), ElementsAreArray(want));
    EXPECT_TRUE(buf->Close());
  }

  auto buf = fresh();
  ASSERT_TRUE(buf->Keep(keep()));
  // The second run reloads segment 1 and opens segment 2 straight away, though nothing has been
  // logged yet.
  EXPECT_THAT(names_in(dir), ElementsAre(segment_name(1), segment_name(2)));
  std::vector<std::string> reloaded;
  for (const Entry& e : buf->After(0, 10)) reloaded.push_back(e.json());
  EXPECT_THAT(reloaded, ElementsAreArray(lines_of(file(1))));

  logger_for(buf).Info("disconnect");
  auto all = buf->After(0, 10);
  EXPECT_THAT(ids(all), ElementsAre(1, 2, 3, 4));
  // The new entry goes only to the new segment; segment 1 keeps its three lines.
  EXPECT_THAT(lines_of(file(2)), ElementsAre(all.back().json()));
  EXPECT_EQ(lines_of(file(1)).size(), 3u);
}

// Only names of the form segment_name(n) count as segments; anything else in the folder is left
// alone.
TEST_F(StoreTest, OtherNamesAreNeitherReadCountedNorRemoved) {
  fs::create_directories(dir);
  std::string seven = line(1, "connect");
  write_text(file(7), seven);
  // Would load if it were read, and push the total over the limit if it were counted.
  write_text(dir / "notes.txt", line(2, "stray") + std::string(100'000, '#'));
  write_text(dir / "events-x.jsonl", line(3, "stray"));
  write_text(dir / "events-00000009.jsonl.bak", line(4, "stray"));

  auto buf = fresh();
  // MaxBytes equals segment 7's size exactly, so counting notes.txt would push the total over and
  // prune segment 7.
  ASSERT_TRUE(buf->Keep(keep(0ns, static_cast<int64_t>(seven.size()))));
  // The new segment is numbered 8, one past the highest segment found.
  EXPECT_THAT(names_in(dir),
              ElementsAre("events-00000007.jsonl", "events-00000008.jsonl",
                          "events-00000009.jsonl.bak", "events-x.jsonl", "notes.txt"));
  EXPECT_THAT(events(buf->After(0, 10)), ElementsAre("connect"));
}

// Nine entries over three files, with a window of 5. Loading starts at the newest file and stops
// once the window is full, so only IDs 5..9 remain and file 1 adds nothing.
TEST_F(StoreTest, LoadingReadsTheNewestFilesUntilTheWindowIsFull) {
  fs::create_directories(dir);
  write_text(file(1), lines(1, 3, "first"));
  write_text(file(2), lines(4, 3, "second"));
  write_text(file(3), lines(7, 3, "third"));

  auto buf = fresh(5);
  ASSERT_TRUE(buf->Keep(keep()));
  auto loaded = buf->After(0, 100);
  EXPECT_THAT(ids(loaded), ElementsAre(5, 6, 7, 8, 9));
  EXPECT_THAT(events(loaded), ElementsAre("second", "second", "third", "third", "third"));

  logger_for(buf).Info("next");
  // Numbering goes on from the highest loaded ID (9), and the entry lands in the new segment 4.
  EXPECT_EQ(buf->After(9, 10).at(0).ID, 10u);
  EXPECT_THAT(lines_of(file(4)), ElementsAre(buf->After(9, 10).at(0).json()));
}

// Segment 2 starts again at ID 1. In memory its entries become 4 and 5, so IDs keep rising, and
// the next entry gets 6.
TEST_F(StoreTest, RestartingIdsOfTwoFilesAreRenumberedInMemoryOnly) {
  fs::create_directories(dir);
  write_text(file(1), lines(1, 3, "first"));
  write_text(file(2), lines(1, 2, "second"));

  auto buf = fresh();
  ASSERT_TRUE(buf->Keep(keep()));
  EXPECT_THAT(ids(buf->After(0, 100)), ElementsAre(1, 2, 3, 4, 5));
  logger_for(buf).Info("third");
  EXPECT_THAT(ids(buf->After(0, 100)), ElementsAre(1, 2, 3, 4, 5, 6));

  // The files keep the numbers written in them.
  EXPECT_THAT(ids(each(*buf)), ElementsAre(1, 2, 3, 1, 2, 6));
  EXPECT_EQ(read_text(file(2)), lines(1, 2, "second"));
}

TEST_F(StoreTest, RunThatLogsNothingLeavesAnEmptyFileThatTheNextRunRemoves) {
  {
    auto buf = fresh();
    ASSERT_TRUE(buf->Keep(keep()));
    ASSERT_TRUE(buf->Close());
  }
  EXPECT_THAT(names_in(dir), ElementsAre(segment_name(1)));
  auto buf = fresh();
  ASSERT_TRUE(buf->Keep(keep()));
  EXPECT_THAT(names_in(dir), ElementsAre(segment_name(2)));
}

// Five 1 MiB files of filler, plus the empty segment 6 that Keep opens.
TEST_F(StoreTest, PruningBySizeNeverRemovesTheCurrentFile) {
  fs::create_directories(dir);
  // Full files of lines that do not decode: only their size matters here.
  std::string full;
  for (int i = 0; i < 1024; ++i) full += std::string(1023, 'x') + "\n";
  ASSERT_EQ(static_cast<int64_t>(full.size()), kMiB);
  for (int n = 1; n <= 5; ++n) write_text(file(n), full);

  auto buf = fresh();
  ASSERT_TRUE(buf->Keep(keep()));  // no size limit
  EXPECT_EQ(names_in(dir).size(), 6u);

  // The five old files hold 5 MiB. With a 3 MiB limit the oldest go first until the total fits,
  // leaving 3, 4 and 5 (3 MiB) and the empty segment 6.
  ASSERT_TRUE(buf->Keep(keep(0ns, 3 * kMiB)));
  EXPECT_THAT(names_in(dir),
              ElementsAre(segment_name(3), segment_name(4), segment_name(5), segment_name(6)));

  logger_for(buf).Info("connect");
  // Even a one-byte limit leaves the current segment, which now holds one line; every other
  // segment is removed.
  ASSERT_TRUE(buf->Keep(keep(0ns, 1)));
  EXPECT_THAT(names_in(dir), ElementsAre(segment_name(6)));
  EXPECT_EQ(lines_of(file(6)).size(), 1u);
}

TEST_F(StoreTest, PruningByAgeGoesByFileTimesAndTheClock) {
  fs::create_directories(dir);
  for (int n = 1; n <= 3; ++n) write_text(file(n), line(n, "old"));
  set_mtime(file(1), now - 40 * 24h);
  set_mtime(file(2), now - 10 * 24h);
  set_mtime(file(3), now - 1h);

  auto buf = fresh();
  ASSERT_TRUE(buf->Keep(keep()));  // no age limit
  EXPECT_EQ(names_in(dir).size(), 4u);

  // Segment 1, 40 days old, passes the 30-day limit; segment 2 (10 days) and segment 3 (1 hour)
  // stay.
  ASSERT_TRUE(buf->Keep(keep(30 * 24h)));
  EXPECT_THAT(names_in(dir), ElementsAre(segment_name(2), segment_name(3), segment_name(4)));

  // Twenty-five days on, file 2 is past the limit; the current file, though older still by
  // its time stamp, stays.
  logger_for(buf).Info("connect");
  // With `now` moved on 25 days, segment 2 is 35 days old and goes, while segment 3 is still under
  // the limit.
  set_mtime(file(4), now - 100 * 24h);
  now += 25 * 24h;
  // Calling Keep again with the same folder prunes once more but opens no new segment, as the
  // names show.
  ASSERT_TRUE(buf->Keep(keep(30 * 24h)));
  EXPECT_THAT(names_in(dir), ElementsAre(segment_name(3), segment_name(4)));
}

TEST_F(StoreTest, KeepSwitchedOffAndOn) {
  fs::create_directories(dir);
  write_text(file(1), line(1, "earlier_run"));

  auto buf = fresh();
  auto logger = logger_for(buf);
  // An empty Dir keeps the buffer in memory only, and the earlier run's file is left as it was.
  ASSERT_TRUE(buf->Keep(Keep{}));
  EXPECT_THAT(names_in(dir), ElementsAre(segment_name(1)));
  logger.Info("a");
  logger.Info("b");

  // Something was logged already, so the earlier run's file is not loaded.
  ASSERT_TRUE(buf->Keep(keep()));
  EXPECT_THAT(events(buf->After(0, 10)), ElementsAre("a", "b"));
  logger.Info("c");
  // Segment 2 holds a and b, written when the folder was taken up, and c appended after.
  EXPECT_EQ(lines_of(file(2)).size(), 3u);

  // The same folder with new limits keeps the file.
  ASSERT_TRUE(buf->Keep(keep(24h, kMiB)));
  EXPECT_THAT(names_in(dir), ElementsAre(segment_name(1), segment_name(2)));

  // With the folder dropped again, d and e stay in memory only.
  ASSERT_TRUE(buf->Keep(Keep{}));
  logger.Info("d");
  logger.Info("e");
  EXPECT_EQ(lines_of(file(2)).size(), 3u);

  // Taking the folder up again opens segment 3 and writes the entries logged meanwhile (d, e)
  // there. Entries already in segment 2 are not written again, and nothing is loaded, since memory
  // is not empty.
  ASSERT_TRUE(buf->Keep(keep()));
  auto all = buf->After(0, 10);
  EXPECT_THAT(ids(all), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_THAT(lines_of(file(3)), ElementsAre(all[3].json(), all[4].json()));
  EXPECT_EQ(lines_of(file(2)).size(), 3u);
}

TEST_F(StoreTest, RotatesAtOneMebibyte) {
  auto buf = fresh();
  ASSERT_TRUE(buf->Keep(keep()));
  auto logger = logger_for(buf);
  const std::string pad(100'000, 'p');
  // Lines of about 100 KB each; the loop stops as soon as segment 2 appears.
  for (int i = 0; i < 20 && !fs::exists(file(2)); ++i) logger.Info("upload", {{"pad", pad}});

  ASSERT_TRUE(fs::exists(file(2)));
  auto first = lines_of(file(1));
  int64_t size = static_cast<int64_t>(fs::file_size(file(1)));
  EXPECT_GE(size, kMiB);
  // Before its last line the file was under 1 MiB, so the line that crosses the limit still goes
  // into segment 1 and only the next starts segment 2.
  EXPECT_LT(size - static_cast<int64_t>(first.back().size() + 1), kMiB);  // crossed by one
  EXPECT_EQ(lines_of(file(2)).size(), 1u);
  // Every entry stays in memory, both the ones in segment 1 and the one in segment 2.
  EXPECT_EQ(first.size() + 1, buf->After(0, 100).size());
}

TEST_F(StoreTest, RotatesAfterTwentyFourHours) {
  auto buf = fresh();
  ASSERT_TRUE(buf->Keep(keep()));
  auto logger = logger_for(buf);
  logger.Info("a");
  // One second short of 24 hours since segment 1 was started, b still goes there.
  now += 24h - 1s;
  logger.Info("b");
  EXPECT_FALSE(fs::exists(file(2)));
  // At 24 hours exactly the next entry, c, starts segment 2.
  now += 1s;
  logger.Info("c");
  EXPECT_EQ(lines_of(file(1)).size(), 2u);
  EXPECT_EQ(lines_of(file(2)).size(), 1u);
}

// Fills segment 1 to 1 MiB, so every further entry must rotate first.
TEST_F(StoreTest, WriteFailureIsPrintedAtMostOnceAMinuteAndTheEntryStaysInMemory) {
  auto buf = fresh();
  ASSERT_TRUE(buf->Keep(keep()));
  auto logger = logger_for(buf);
  const std::string pad(100'000, 'p');
  for (int i = 0; i < 20 && fs::file_size(file(1)) < static_cast<uintmax_t>(kMiB); ++i) {
    logger.Info("upload", {{"pad", pad}});
  }
  // The next file cannot be opened, so every entry now fails to rotate.
  fs::create_directory(file(2));
  const std::string before = read_text(file(1));

  ::testing::internal::CaptureStderr();
  // The messages come at 0 s and 60 s but not at 30 s, hence `want` exactly twice.
  logger.Info("lost_1");
  now += 30s;
  logger.Info("lost_2");
  now += 30s;
  logger.Info("lost_3");
  std::string err = ::testing::internal::GetCapturedStderr();

  std::string want = "quaystone: the activity log could not be written: open " + file(2).string() +
                     ": is a directory\n";
  EXPECT_EQ(err, want + want);
  // Nothing is appended to segment 1 while rotation fails.
  EXPECT_EQ(read_text(file(1)), before);
  // The three entries that were not written are still in the window, newest last.
  EXPECT_THAT(events(buf->After(0, 3)), ElementsAre("lost_1", "lost_2", "lost_3"));

  // With the directory gone the next entry rotates, and it is the only line in segment 2.
  fs::remove(file(2));
  logger.Info("written");
  EXPECT_THAT(lines_of(file(2)), ElementsAre(buf->After(0, 1).at(0).json()));
}

TEST_F(StoreTest, DamagedAndHostileLinesAreSkipped) {
  fs::create_directories(dir);
  // Each of these lines is refused on its own and skipped, and reading goes on with the next line
  // of the same file.
  const std::vector<std::string> damaged = {
      "not json",
      "",
      "{\"id\":2,\"time\":\"2025-06-01T10:00:00Z\",\"level\":\"INFO\",\"event\":\"\"}",
      "{\"id\":2,\"level\":\"INFO\"}",
      "{\"id\":-2,\"event\":\"negative_id\"}",
      "{\"id\":9223372036854775808,\"event\":\"id_without_room_after_it\"}",
      "{\"id\":\"2\",\"event\":\"string_id\"}",
      "{\"id\":2.5,\"event\":\"fraction_id\"}",
      "{\"id\":2,\"time\":\"yesterday\",\"event\":\"bad_time\"}",
      "{\"id\":2,\"event\":7}",
      "{\"id\":2,\"event\":\"array_attrs\",\"attrs\":[1]}",
      "{\"id\":2,\"event\":\"trailing\"} x",
      "[{\"id\":2,\"event\":\"in_array\"}]",
      "{\"id\":2,\"event\":\"bad_utf8_\xff\"}",
      "{\"id\":2,\"event\":\"huge_number\",\"attrs\":{\"n\":1e400}}",
      "{\"id\":2,\"event\":\"cut\",\"attrs\":{\"path\":\"a",
      std::string(200'000, '['),
      "{\"id\":2,\"event\":\"deep\",\"attrs\":{\"a\":" + std::string(200'000, '[') + "}}",
  };
  std::string text = line(1, "good_1");
  for (const auto& bad : damaged) text += bad + "\n";
  // What another version of the program might add is passed over, not refused.
  text +=
      "{\"id\":3,\"extra\":{\"x\":[1,{\"y\":null}]},\"event\":\"good_2\",\"time\":null,"
      "\"attrs\":{\"list\":[1,\"a\"],\"none\":null,\"yes\":true}}\n";
  text += "{\"id\":4,\"event\":\"half_writ";  // a crash cut the last line short
  write_text(file(1), text);
  // A line over 1 MiB ends the reading of its file; the next file is still read.
  write_text(file(2), line(5, "good_3") + std::string(kMaxLine + 1, 'x') + "\n" +
                          line(6, "after_long_line"));
  write_text(file(3), line(7, "good_4"));

  auto buf = fresh();
  ASSERT_TRUE(buf->Keep(keep()));
  auto loaded = buf->After(0, 100);
  EXPECT_THAT(events(loaded), ElementsAre("good_1", "good_2", "good_3", "good_4"));
  // The IDs already rise across the files, so they are kept as written: 1, 3, 5, 7.
  EXPECT_THAT(ids(loaded), ElementsAre(1, 3, 5, 7));
  // Lists and nulls become their JSON text as strings, while booleans stay booleans.
  std::map<std::string, log::Value> odd{
      {"list", log::Value("[1,\"a\"]")}, {"none", log::Value("null")}, {"yes", true}};
  EXPECT_EQ(loaded.at(1).Attrs, odd);

  // The walk over the files stops at the overlong line and says why.
  std::vector<std::string> walked;
  // Unlike loading, Each ends the whole walk at the overlong line with too_large, so segment 3
  // (good_4) is never reached.
  auto status = buf->Each([&](const Entry& e) -> Status {
    walked.push_back(e.Event);
    return {};
  });
  ASSERT_FALSE(status);
  EXPECT_TRUE(is(status.error(), ErrorKind::too_large)) << status.error().message();
  EXPECT_THAT(walked, ElementsAre("good_1", "good_2", "good_3"));
}

TEST_F(StoreTest, LongestLineIsReadAndOneByteMoreIsNot) {
  fs::create_directories(dir);
  // Builds a line of exactly `total` bytes, not counting the LF, by sizing the padding to the head
  // and tail.
  auto padded = [](size_t total) {
    std::string head = "{\"id\":1,\"event\":\"long\",\"attrs\":{\"pad\":\"";
    std::string tail = "\"}}";
    return head + std::string(total - head.size() - tail.size(), 'p') + tail;
  };
  write_text(dir / "fits", padded(kMaxLine) + "\n");
  write_text(dir / "over", padded(kMaxLine + 1) + "\n");

  int delivered = 0;
  auto count = [&](Entry) -> Status {
    ++delivered;
    return {};
  };
  // A line of exactly kMaxLine bytes is read and delivered.
  EXPECT_TRUE(read_segment(dir / "fits", count));
  EXPECT_EQ(delivered, 1);
  // One byte more ends the read with too_large before any entry is delivered.
  auto over = read_segment(dir / "over", count);
  ASSERT_FALSE(over);
  EXPECT_TRUE(is(over.error(), ErrorKind::too_large));
  EXPECT_EQ(delivered, 1);
  auto missing = read_segment(dir / "missing", count);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrorKind::not_exist));
}

TEST_F(StoreTest, NumbersKeepTheirDigitsAndTimesTheirOffset) {
  fs::create_directories(dir);
  // Numbers are kept as their source text (NumberText), so digits beyond the 64-bit range,
  // exponents and trailing zeros all survive. A quoted "100" stays a string, and the time keeps
  // its +01:00 offset.
  const std::string original =
      "{\"id\":1,\"time\":\"2025-01-31T23:59:59.5+01:00\",\"level\":\"INFO\",\"event\":\"upload\","
      "\"attrs\":{\"big\":12345678901234567890,\"bytes\":\"100\",\"exp\":2.5E+3,"
      "\"huge\":123456789012345678901234567890,\"neg\":-42,\"price\":1.50,"
      "\"tiny\":-9223372036854775809}}";
  write_text(file(1), original + "\n");

  auto buf = fresh();
  ASSERT_TRUE(buf->Keep(keep()));
  auto loaded = buf->After(0, 10);
  ASSERT_EQ(loaded.size(), 1u);
  const Entry& e = loaded[0];
  EXPECT_EQ(e.Time.offset_seconds, 3600);
  struct Case {
    const char* key;
    log::Value want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"big", log::NumberText{"12345678901234567890"}},
           {"bytes", log::Value("100")},
           {"exp", log::NumberText{"2.5E+3"}},
           {"huge", log::NumberText{"123456789012345678901234567890"}},
           {"neg", log::NumberText{"-42"}},
           {"price", log::NumberText{"1.50"}},
           {"tiny", log::NumberText{"-9223372036854775809"}},
       }) {
    ASSERT_TRUE(e.Attrs.contains(c.key)) << c.key;
    EXPECT_EQ(e.Attrs.at(c.key), c.want) << c.key;
  }
  // Re-encoding reproduces the line byte for byte, both from the window and from the walk over the
  // files.
  EXPECT_EQ(e.json(), original);
  std::vector<std::string> exported;
  for (const Entry& x : each(*buf)) exported.push_back(x.json());
  EXPECT_THAT(exported, ElementsAre(original));
}

TEST_F(StoreTest, EachReadsTheFilesOldestFirstWithoutHoldingTheBuffer) {
  fs::create_directories(dir);
  write_text(file(1), lines(1, 2, "first"));
  write_text(file(2), lines(3, 2, "second"));
  write_text(file(3), lines(5, 2, "third"));

  // Window of 2: loading keeps 5 and 6 from segment 3, and the new entry 7 goes into segment 4.
  auto buf = fresh(2);
  ASSERT_TRUE(buf->Keep(keep()));
  logger_for(buf).Info("now");
  EXPECT_THAT(ids(buf->After(0, 10)), ElementsAre(6, 7));

  // Calling the buffer from the callback would wait for ever if the walk held it. A file
  // pruned during the walk is passed over.
  std::vector<uint64_t> walked;
  // Each reads every segment from 1 to 4, beyond the window, in file order.
  auto status = buf->Each([&](const Entry& e) -> Status {
    walked.push_back(e.ID);
    EXPECT_FALSE(buf->After(0, 10).empty());
    // Segment 2 is removed while segment 1 is being read, so IDs 3 and 4 never show up, and the
    // walk still succeeds.
    if (e.ID == 1) fs::remove(file(2));
    return {};
  });
  EXPECT_TRUE(status);
  EXPECT_THAT(walked, ElementsAre(1, 2, 5, 6, 7));

  int calls = 0;
  // An error from the callback ends the walk after the first entry and comes back unchanged.
  status = buf->Each([&](const Entry&) -> Status {
    ++calls;
    return fail("export stopped");
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "export stopped");
  EXPECT_EQ(calls, 1);
}

TEST_F(StoreTest, CloseEndsTheFilesButNotTheBuffer) {
  auto buf = fresh(3);
  auto logger = logger_for(buf);
  EXPECT_TRUE(buf->Close());  // nothing open
  ASSERT_TRUE(buf->Keep(keep()));
  logger.Info("a");
  EXPECT_TRUE(buf->Close());
  EXPECT_TRUE(buf->Close());
  // After Close the b entries stay in memory only, and the window of 3 keeps IDs 2, 3 and 4.
  for (int i = 0; i < 3; ++i) logger.Info("b");

  EXPECT_EQ(lines_of(file(1)).size(), 1u);
  // Without files the walk is over memory: the window.
  EXPECT_THAT(ids(each(*buf)), ElementsAre(2, 3, 4));
  // Keep again opens segment 2 and writes the three entries logged while no file was open.
  ASSERT_TRUE(buf->Keep(keep()));
  EXPECT_EQ(lines_of(file(2)).size(), 3u);
}

TEST_F(StoreTest, FolderThatCannotBeMadeLeavesTheBufferInMemory) {
  write_text(tmp / "plain", "x");
  auto buf = fresh();
  // `plain` is a file, so the folder under it cannot be made; the error message names that path.
  auto status = buf->Keep(Keep{.Dir = (tmp / "plain" / "logs").string()});
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message(), ::testing::HasSubstr("plain"));
  // The buffer still takes entries, and Each falls back to the window.
  logger_for(buf).Info("a");
  EXPECT_THAT(events(each(*buf)), ElementsAre("a"));
}

// Four threads of 500 make 2000 entries; every line must decode and the IDs must run 1..2000 in
// file order, so lines never interleave and the file follows the numbering.
TEST_F(StoreTest, ConcurrentLoggersWriteWholeLinesInIdOrder) {
  auto buf = fresh();
  ASSERT_TRUE(buf->Keep(keep()));
  auto logger = logger_for(buf);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) logger.Info("upload", {{"thread", t}, {"i", i}});
      });
    }
  }
  std::vector<uint64_t> on_disk;
  for (const auto& l : lines_of(file(1))) {
    auto e = decode_entry(l);
    ASSERT_TRUE(e) << l;
    on_disk.push_back(e->ID);
  }
  EXPECT_THAT(on_disk, ElementsAreArray(range(1, 2000)));
}

// A writer killed at an arbitrary moment: every line but the last is whole, and a fresh buffer
// loads them all and goes on numbering after them.
TEST_F(StoreTest, KilledWriterLeavesCompleteLinesThatReload) {
  // The child logs until it is killed; the parent then checks what reached the disk.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto buf = New(100);
    // Exit code 2 marks a Keep failure in the child.
    if (!buf->Keep(keep())) ::_exit(2);
    auto logger = logger_for(buf);
    // Far more entries than can be written before the kill, so the child is still writing when it
    // dies.
    for (int i = 0; i < 5'000'000; ++i) {
      logger.Info("upload", {{"path", "photos/2025/holiday.jpg"}, {"bytes", i}});
    }
    ::_exit(0);
  }
  // Wait until segment 1 holds at least 256 KiB (256 << 10 bytes).
  auto written = [&] {
    std::error_code ec;
    auto size = fs::file_size(file(1), ec);
    return !ec && size >= 256u << 10;
  };
  bool enough = qs::testing::eventually(written);
  ::kill(pid, SIGKILL);
  // The child is killed and reaped before `enough` is checked, so it never outlives a failed wait.
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(enough);
  ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << wstatus;

  std::vector<uint64_t> on_disk;
  auto names = names_in(dir);
  // Every complete line in every file must decode; lines_of drops a cut-off tail, which can only
  // be in the file written last.
  for (size_t i = 0; i < names.size(); ++i) {
    std::string text = read_text(dir / names[i]);
    for (const auto& l : lines_of(dir / names[i])) {
      auto e = decode_entry(l);
      ASSERT_TRUE(e) << names[i] << ": " << l;
      on_disk.push_back(e->ID);
    }
    // Every file but the last ends on a whole line.
    if (i + 1 < names.size()) {
      EXPECT_TRUE(text.empty() || text.back() == '\n') << names[i];
    }
  }
  ASSERT_FALSE(on_disk.empty());
  // The IDs on disk run from 1 with no gaps across all the files.
  EXPECT_THAT(on_disk, ElementsAreArray(range(1, on_disk.size())));

  // A window of INT_MAX, so loading keeps every entry found on disk.
  auto buf = fresh(INT_MAX);
  ASSERT_TRUE(buf->Keep(keep()));
  EXPECT_THAT(ids(buf->After(0, INT_MAX)), ElementsAreArray(on_disk));
  logger_for(buf).Info("after_restart");
  auto last = buf->After(on_disk.back(), 10);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].ID, on_disk.back() + 1);
  // The files here are numbered from 1 with no gaps, so the new segment is number names.size() +
  // 1, and it holds only the new entry.
  EXPECT_THAT(lines_of(file(names.size() + 1)), ElementsAre(last[0].json()));
}

}  // namespace
}  // namespace qs::logbuf
