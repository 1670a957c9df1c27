// File handles: the upload limit, freshness and removal at close, the one closing event, live
// counting, and handles used from several threads.
#include <gtest/gtest.h>

#include <thread>

#include "vfs_fixture.h"

namespace qs::vfs::testing {
namespace {

// One mebibyte, 1,048,576 bytes, passed to open_fs as the upload limit by the tests that probe it
// at its exact edge.
constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kKiB = 1 << 10;

// Builds a payload of exactly n copies of c, so a write's length is known when it is compared with
// the limit.
std::string bytes(int64_t n, char c = 'x') {
  return std::string(static_cast<size_t>(n), c);
}

// Unwraps a handle Result: on failure it records a non-fatal expectation carrying the error
// message and returns nullptr, so the test goes on.
std::shared_ptr<File> must(Result<std::shared_ptr<File>> f) {
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return f ? *f : nullptr;
}

// Checks a refused write three ways: no value, the message "write <name>: file is larger than the
// upload limit", and the too_large kind. The ASSERT only returns from this helper, not from the
// calling test.
void expect_too_large(const Result<size_t>& r, const std::string& name) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "write " + name + ": file is larger than the upload limit");
  EXPECT_TRUE(is(r.error(), ErrorKind::too_large));
}

TEST_F(VfsTest, LimitAllowsAWriteEndingExactlyAtItAndRefusesOneBytePast) {
  auto fs = open_fs("rwd", kMiB);
  auto f = must(fs->Create("big.bin"));
  // One byte under the limit: the file now ends at kMiB - 1.
  ASSERT_TRUE(f->WriteAt(bytes(kMiB - 1), 0).has_value());
  // "ab" at kMiB - 1 would end at kMiB + 1, so the whole write is refused and no part of it lands,
  // as the size check on the next line shows.
  expect_too_large(f->WriteAt("ab", kMiB - 1), "big.bin");
  EXPECT_EQ(fs::file_size(home / "big.bin"), static_cast<uintmax_t>(kMiB - 1));
  // "a" at kMiB - 1 ends at exactly kMiB, and the limit allows that.
  ASSERT_TRUE(f->WriteAt("a", kMiB - 1).has_value());
  EXPECT_EQ(fs::file_size(home / "big.bin"), static_cast<uintmax_t>(kMiB));

  // In sequence, from the handle's own position.
  auto g = must(fs->Create("seq.bin"));
  // A sequential write moves the handle's position to kMiB - 1.
  ASSERT_TRUE(g->Write(bytes(kMiB - 1)).has_value());
  // The refused write does not move the position: the following "a" still lands at kMiB - 1 and
  // succeeds.
  expect_too_large(g->Write("ab"), "seq.bin");
  ASSERT_TRUE(g->Write("a").has_value());
  // The position is now kMiB, so any single further byte is past the limit.
  expect_too_large(g->Write("a"), "seq.bin");
  EXPECT_EQ(fs::file_size(home / "seq.bin"), static_cast<uintmax_t>(kMiB));

  // A seek moves where the next write lands, and so what the limit holds it against.
  ASSERT_EQ(g->Seek(0, SEEK_SET).value_or(-1), 0);
  // After the seek, "b" ends at offset 1, well inside the limit. It overwrites the first byte and
  // the size stays kMiB.
  ASSERT_TRUE(g->Write("b").has_value());
  EXPECT_EQ(fs::file_size(home / "seq.bin"), static_cast<uintmax_t>(kMiB));
}

TEST_F(VfsTest, FreshFileThatOutgrewTheLimitIsRemovedAtClose) {
  auto fs = open_fs("rw", kMiB);
  // O_CREAT on a name that does not exist yet makes a fresh file, the only kind that is removed at
  // close.
  auto f = must(fs->OpenFile("new.bin", O_WRONLY | O_CREAT, 0644));
  ASSERT_TRUE(f->Write(bytes(1000)).has_value());
  // 1000 + kMiB ends past the kMiB limit and is refused.
  expect_too_large(f->WriteAt(bytes(kMiB), 1000), "new.bin");
  // Close still succeeds even though it removes the file.
  ASSERT_TRUE(f->Close().has_value());

  EXPECT_FALSE(fs::exists(home / "new.bin"));
  auto e = only_event();
  EXPECT_EQ(e.Event, "upload_failed");
  EXPECT_EQ(e.Level, "WARN");
  EXPECT_EQ(attr(e, "path"), "new.bin");
  // The event counts the 1000 bytes written before the refusal, not the refused write.
  EXPECT_EQ(e.Attrs.at("bytes"), log::Value(int64_t{1000}));
  EXPECT_EQ(attr(e, "error"), "file is larger than the upload limit");
  // The meter keeps the bytes that were uploaded even though the file is gone. done stays 0
  // because this upload failed.
  EXPECT_EQ(meter.uploaded.load(), 1000);
  EXPECT_EQ(meter.done.load(), 0);
}

TEST_F(VfsTest, FreshFileIsRemovedEvenAfterTheFileSystemWasClosed) {
  // A limit of 4 bytes, so the 8-byte "too long" is refused.
  auto fs = open_fs("rw", 4);
  auto f = must(fs->Create("late.bin"));
  expect_too_large(f->Write("too long"), "late.bin");
  // The file system is closed before the handle, and the handle's close must still remove the
  // fresh file.
  ASSERT_TRUE(fs->Close().has_value());
  ASSERT_TRUE(f->Close().has_value());
  EXPECT_FALSE(fs::exists(home / "late.bin"));
}

// Only a file the upload made or emptied is removed: a resumed upload, or an open with O_CREAT
// of a file that was already there, keeps what it had and what was written before the refusal.
TEST_F(VfsTest, ExistingFileThatOutgrewTheLimitIsKept) {
  // None of these three flag sets makes a fresh file, because part.bin already exists when it is
  // opened. Each round rewrites part.bin and opens a new file system with a limit of 10.
  for (int flags : {O_WRONLY, O_WRONLY | O_CREAT, O_WRONLY | O_APPEND}) {
    write_file(home / "part.bin", "12345");
    auto fs = open_fs("rw", 10);
    auto f = must(fs->OpenFile("part.bin", flags, 0644));
    // "67" at 5 ends at 7, within 10.
    ASSERT_TRUE(f->WriteAt("67", 5).has_value());
    // "89ab" at 7 would end at 11, past 10.
    expect_too_large(f->WriteAt("89ab", 7), "part.bin");
    ASSERT_TRUE(f->Close().has_value());
    // What remains is the original "12345" plus the accepted "67".
    EXPECT_EQ(qs::testing::read_text(home / "part.bin"), "1234567") << flags;
  }
  // Each of the three handles saw a refusal, so each close reports upload_failed.
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"upload_failed", "upload_failed", "upload_failed"}));
}

// The removal names exactly the file this upload made: a file renamed into its place meanwhile
// is left alone.
TEST_F(VfsTest, RemovalAtCloseSparesAFileThatTookThePlace) {
  auto fs = open_fs("rwd", 4);
  auto f = must(fs->Create("up.bin"));
  expect_too_large(f->Write("too long"), "up.bin");
  write_file(home / "other.bin", "keep");
  // The replacement happens on the host, outside the file system, between the refusal and the
  // close.
  fs::rename(home / "other.bin", home / "up.bin");
  ASSERT_TRUE(f->Close().has_value());
  EXPECT_EQ(qs::testing::read_text(home / "up.bin"), "keep");
}

TEST_F(VfsTest, AppendUnderALimitIsHeldAgainstTheRealSize) {
  // 900 KiB already on disk. Appending 124 KiB brings it to 1024 KiB, which is exactly kMiB.
  write_file(home / "log.bin", bytes(900 * kKiB));
  auto fs = open_fs("w", kMiB);
  auto f = must(fs->OpenFile("log.bin", O_WRONLY | O_APPEND, 0));
  ASSERT_TRUE(f->Write(bytes(124 * kKiB, 'y')).has_value());
  // At kMiB, one more byte is past the limit.
  expect_too_large(f->Write("z"), "log.bin");
  // An offset does not help: on an appending handle every write lands at the end.
  expect_too_large(f->WriteAt("z", 0), "log.bin");
  ASSERT_TRUE(f->Close().has_value());
  const std::string content = qs::testing::read_text(home / "log.bin");
  // The refused "z" writes never landed: 'x' is first from the old content and 'y' is last from
  // the append.
  ASSERT_EQ(content.size(), static_cast<size_t>(kMiB));
  EXPECT_EQ(content.front(), 'x');
  EXPECT_EQ(content.back(), 'y');
}

TEST_F(VfsTest, AppendingWriteAtGoesToTheEndWithoutLimit) {
  write_file(home / "a.txt", "abc");
  // No limit argument is given here, so only the appending behaviour is under test.
  auto fs = open_fs("w");
  auto f = must(fs->OpenFile("a.txt", O_WRONLY | O_APPEND, 0));
  ASSERT_TRUE(f->WriteAt("X", 0).has_value());
  ASSERT_TRUE(f->WriteAt("Y", 1).has_value());
  ASSERT_TRUE(f->Close().has_value());
  // Offsets 0 and 1 are ignored: "abc" + "X" + "Y".
  EXPECT_EQ(qs::testing::read_text(home / "a.txt"), "abcXY");
}

TEST_F(VfsTest, TransferErrorMakesTheEventAFailureAndKeepsThePartialFile) {
  write_file(home / "f.txt", "hello");
  auto fs = open_fs("rw");
  auto down = must(fs->Open("f.txt"));
  char buf[2];
  ASSERT_EQ(down->Read(buf).value_or(0), 2u);
  // The second call's message is the one the event carries, as the check on all[0] shows.
  down->TransferError(Error("first"));
  // The event's bytes are the 2 bytes read before the error.
  down->TransferError(Error("data connection lost"));
  ASSERT_TRUE(down->Close().has_value());

  auto up = must(fs->OpenFile("part.txt", O_WRONLY | O_CREAT, 0644));
  ASSERT_TRUE(up->Write("par").has_value());
  up->TransferError(Error("session ended"));
  // Unlike a limit refusal, a transfer error keeps the fresh partial file "par".
  ASSERT_TRUE(up->Close().has_value());
  EXPECT_EQ(qs::testing::read_text(home / "part.txt"), "par");

  // Events follow the order of the closes: the download first, then the upload.
  auto all = events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Event, "download_failed");
  EXPECT_EQ(all[0].Attrs.at("bytes"), log::Value(int64_t{2}));
  EXPECT_EQ(attr(all[0], "error"), "data connection lost");
  EXPECT_EQ(all[1].Event, "upload_failed");
  EXPECT_EQ(attr(all[1], "error"), "session ended");
  EXPECT_EQ(all[1].Level, "WARN");
  // Neither transfer succeeded, so done stays 0.
  EXPECT_EQ(meter.done.load(), 0);
}

TEST_F(VfsTest, ClosingReportsOnceAndEveryCallGetsTheSameResult) {
  write_file(home / "f.txt", "hello");
  auto fs = open_fs("r");
  auto f = must(fs->Open("f.txt"));
  ASSERT_TRUE(f->Close().has_value());
  // A second Close gives the same success and adds no event.
  ASSERT_TRUE(f->Close().has_value());
  f.reset();  // the destructor does not report again
  auto e = only_event();
  EXPECT_EQ(e.Event, "download");
  EXPECT_EQ(e.Level, "INFO");
  EXPECT_EQ(attr(e, "path"), "f.txt");
  // proto "sftp" comes from the fixture's session.
  EXPECT_EQ(e.Attrs.at("bytes"), log::Value(int64_t{0}));  // opened and closed at once
  EXPECT_EQ(attr(e, "proto"), "sftp");
  // Only the single successful close counts as done.
  EXPECT_EQ(meter.done.load(), 1);
}

TEST_F(VfsTest, UploadEventCountsWrittenBytesAndTheMeterSeesThemLive) {
  auto fs = open_fs("rw");
  auto f = must(fs->OpenFile("u.bin", O_WRONLY | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(f->Write("abc").has_value());
  // The meter counts bytes as each write succeeds, before the close: 3, then 3 + 4 = 7.
  EXPECT_EQ(meter.uploaded.load(), 3);
  ASSERT_TRUE(f->WriteAt("defg", 3).has_value());
  EXPECT_EQ(meter.uploaded.load(), 7);
  ASSERT_TRUE(f->Close().has_value());
  auto e = only_event();
  EXPECT_EQ(e.Event, "upload");
  EXPECT_EQ(e.Attrs.at("bytes"), log::Value(int64_t{7}));
  EXPECT_EQ(meter.done.load(), 1);
  // The 0600 mode is applied exactly: owner read and write only.
  EXPECT_EQ(fs::status(home / "u.bin").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  auto r = must(fs->Open("u.bin"));
  char buf[5];
  // ReadAt fills the 5-byte buffer from offset 2 of "abcdefg".
  ASSERT_EQ(r->ReadAt(buf, 2).value_or(0), 5u);
  EXPECT_EQ(std::string(buf, 5), "cdefg");
  // From offset 5 only "fg" remains, so the read is short, returning 2, rather than an error.
  EXPECT_EQ(r->ReadAt(buf, 5).value_or(99), 2u);  // the file ends
  // Downloaded bytes are counted live as well, 5 + 2 = 7, before r is closed.
  EXPECT_EQ(meter.downloaded.load(), 7);
}

TEST_F(VfsTest, FolderHandlesReportNothingAndListInSteps) {
  fs::create_directories(home / "d");
  for (std::string_view n : {"a", "b", "c"}) write_file(home / "d" / n, "x");
  auto fs = open_fs("rl");
  auto d = must(fs->Open("d"));
  EXPECT_TRUE(d->is_dir());
  // Listing proceeds in steps: 2 names now, and the next call starts after them.
  auto first = d->Readdirnames(2);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 2u);
  // A count of 0 returns everything left, here the one remaining entry with its 1-byte size.
  auto rest = d->Readdir(0);
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].size, 1);
  // At the end, a listing returns an empty result, not an error.
  auto end = d->Readdirnames(5);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->empty());

  char buf[4];
  // Read on a folder handle fails.
  EXPECT_FALSE(d->Read(buf).has_value());
  ASSERT_TRUE(d->Close().has_value());
  // Folder handles add no event and move no meter.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(meter.downloaded.load(), 0);
  EXPECT_EQ(meter.done.load(), 0);

  auto f = must(fs->Open("d/a"));
  auto not_dir = f->Readdir(0);
  ASSERT_FALSE(not_dir.has_value());
  // The message names the client path d/a.
  EXPECT_EQ(not_dir.error().message(), "readdir d/a: not a directory");
}

TEST_F(VfsTest, OperationsAfterCloseFailClearly) {
  write_file(home / "f.txt", "hello");
  auto fs = open_fs("rw");
  auto f = must(fs->OpenFile("f.txt", O_RDWR, 0));
  ASSERT_TRUE(f->Close().has_value());
  char buf[4];
  auto r = f->Read(buf);
  ASSERT_FALSE(r.has_value());
  // The operation name and the client path lead the message, and the kind is closed.
  EXPECT_EQ(r.error().message(), "read f.txt: file already closed");
  EXPECT_TRUE(is(r.error(), ErrorKind::closed));
  EXPECT_FALSE(f->ReadAt(buf, 0).has_value());
  EXPECT_FALSE(f->Write("x").has_value());
  EXPECT_FALSE(f->WriteAt("x", 0).has_value());
  EXPECT_FALSE(f->Seek(0, SEEK_SET).has_value());
  EXPECT_FALSE(f->Truncate(0).has_value());
  EXPECT_FALSE(f->Stat().has_value());
  EXPECT_FALSE(f->Sync().has_value());
  // The refused Write, WriteAt and Truncate left the content as it was.
  EXPECT_EQ(qs::testing::read_text(home / "f.txt"), "hello");
}

// Without Delete a handle cannot shorten a file either; the limit holds for truncation.
TEST_F(VfsTest, HandleTruncationFollowsTheSameRules) {
  write_file(home / "f.txt", "hello");
  // Without d and with a limit of 8, against the 5-byte "hello".
  auto fs = open_fs("w", 8);
  auto f = must(fs->OpenFile("f.txt", O_WRONLY, 0));
  // 2 is shorter than 5, which needs Delete.
  auto shorter = f->Truncate(2);
  ASSERT_FALSE(shorter.has_value());
  EXPECT_EQ(shorter.error().message(), "truncate f.txt: permission denied");
  // Growing to exactly the limit is allowed.
  ASSERT_TRUE(f->Truncate(8).has_value());
  auto past = f->Truncate(9);
  ASSERT_FALSE(past.has_value());
  // On a handle, a growing truncate is refused with a "write" message, unlike FS::Truncate, whose
  // message starts with "truncate".
  EXPECT_EQ(past.error().message(), "write f.txt: file is larger than the upload limit");
  ASSERT_TRUE(f->Close().has_value());
  EXPECT_EQ(fs::file_size(home / "f.txt"), 8u);
  // The refusal on the handle is logged as denied at once, and the limit refusal as upload_failed
  // at close.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"denied", "upload_failed"}));
}

TEST_F(VfsTest, ConcurrentWriteAtFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kBlocks = 64;
  // 64 blocks of 4096 bytes make 262,144 bytes in all, 16 blocks per thread.
  constexpr int kBlock = 4096;
  auto fs = open_fs("rw");
  auto f = must(fs->Create("c.bin"));
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Blocks interleave across threads: thread t writes blocks t, t+4, t+8, ...
      for (int b = t; b < kBlocks; b += kThreads) {
        // Each block is filled with one letter chosen by its index, so a misplaced block shows up
        // in the check below.
        const std::string block = bytes(kBlock, static_cast<char>('a' + b % 26));
        EXPECT_TRUE(f->WriteAt(block, int64_t{b} * kBlock).has_value());
      }
    });
  }
  // Destroying the jthreads joins them, so every write has finished before the close.
  writers.clear();
  ASSERT_TRUE(f->Close().has_value());
  const std::string content = qs::testing::read_text(home / "c.bin");
  ASSERT_EQ(content.size(), static_cast<size_t>(kBlocks * kBlock));
  for (int b = 0; b < kBlocks; ++b) {
    EXPECT_EQ(content.substr(size_t(b) * kBlock, kBlock), bytes(kBlock, char('a' + b % 26)));
  }
  EXPECT_EQ(meter.uploaded.load(), kBlocks * kBlock);
  EXPECT_EQ(only_event().Attrs.at("bytes"), log::Value(int64_t{kBlocks * kBlock}));
}

// Several threads close while others still write: one event, one result, every byte that was
// written counted in it, and no write after the close reaches the file.
TEST_F(VfsTest, ConcurrentCloseReportsOnce) {
  // Each of the 20 rounds uses its own file, so each round should add exactly one event.
  constexpr int kRounds = 20;
  constexpr int kThreads = 4;
  auto fs = open_fs("rw");
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "r" + std::to_string(round);
    auto f = must(fs->Create(name));
    // Only the bytes of writes that succeeded are summed here; writes that lose the race with
    // Close fail and are not counted.
    std::atomic<int64_t> ok_bytes{0};
    std::vector<Status> results(kThreads);
    {
      std::vector<std::jthread> threads;
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          // Writes are sequential and contiguous from 0, so the successful ones form a prefix and
          // the file size equals ok_bytes.
          if (auto n = f->WriteAt("0123456789", int64_t{i} * 10)) ok_bytes += int64_t(*n);
        }
      });
      // Four threads race to close the same handle while the writer runs.
      for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { results[t] = f->Close(); });
    }
    for (const Status& r : results) EXPECT_TRUE(r.has_value());
    // The newest event belongs to this round's file.
    auto e = events().back();
    EXPECT_EQ(attr(e, "path"), name);
    EXPECT_EQ(e.Attrs.at("bytes"), log::Value(ok_bytes.load()));
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(home / name)), ok_bytes.load());
  }
  EXPECT_EQ(events().size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(meter.done.load(), kRounds);
}

}  // namespace
}  // namespace qs::vfs::testing
