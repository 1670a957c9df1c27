// The SFTP engine driven with bytes: framing, decoding, dispatch, handles and answers, against
// handlers that keep files in memory.
#include "sftpd/sftp/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qs::sftpd::sftp {
namespace {

// Contents of one in-memory file, plus what the tests inspect afterwards: whether Close ran and
// the message passed to TransferError.
struct MemFile {
  std::string data;
  bool closed = false;
  std::string transfer_error;
};

class MemHandle : public FileHandle {
 public:
  // Holds a reference into MemHandlers::files; std::map references stay valid when other paths are
  // inserted.
  explicit MemHandle(MemFile& f) : f_(f) {}
  Reply<size_t> ReadAt(std::span<char> buf, uint64_t offset) override {
    // An offset at or past the end reads nothing, which the read tests expect to reach the client
    // as kEof.
    if (offset >= f_.data.size()) return 0;
    // Example: a 2500-byte file read at offset 2400 into 1000 bytes copies min(1000, 100) = 100.
    size_t n = std::min(buf.size(), f_.data.size() - offset);
    std::copy_n(f_.data.data() + offset, n, buf.data());
    return n;
  }
  Reply<void> WriteAt(std::string_view data, uint64_t offset) override {
    // Growing first zero-fills any gap, so replace never runs past the end; writing "defg" at 3
    // into an empty file resizes it to 7, and "abc" at 0 then gives "abcdefg".
    if (f_.data.size() < offset + data.size()) f_.data.resize(offset + data.size());
    f_.data.replace(offset, data.size(), data);
    return {};
  }
  // Only the size is reported, which the fstat test reads back.
  Reply<Attrs> Stat() override { return Attrs{.flags = kAttrSize, .size = f_.data.size()}; }
  Reply<void> Sync() override { return {}; }
  // Keeps the message so a test can tell which handles received the session's end error.
  void TransferError(const Error& err) override { f_.transfer_error = err.message(); }
  Reply<void> Close() override {
    f_.closed = true;
    return {};
  }

 private:
  MemFile& f_;
};

class VectorLister : public Lister {
 public:
  explicit VectorLister(std::vector<NameEntry> e) : entries_(std::move(e)) {}
  // Copies one page from offset and sets end once that page reaches the last entry, or when offset
  // is already past it. Example: 250 entries, a 100-slot page at offset 200 copies 50 and sets
  // end.
  size_t ListAt(std::span<NameEntry> dst, size_t offset, bool& end) override {
    if (offset >= entries_.size()) {
      end = true;
      return 0;
    }
    size_t n = std::min(dst.size(), entries_.size() - offset);
    std::copy_n(entries_.begin() + offset, n, dst.begin());
    end = offset + n == entries_.size();
    return n;
  }

 private:
  std::vector<NameEntry> entries_;
};

// Files by path; every call recorded as "<role> <type> <path> [<target>]".
class MemHandlers : public Handlers {
 public:
  Reply<std::unique_ptr<FileHandle>> OpenRead(const Request& r) override { return open("read", r); }
  Reply<std::unique_ptr<FileHandle>> OpenWrite(const Request& r) override {
    return open("write", r);
  }
  Reply<std::unique_ptr<FileHandle>> OpenReadWrite(const Request& r) override {
    return open("readwrite", r);
  }
  Reply<void> Command(const Request& r) override {
    note("command", r);
    // The only path Command refuses; its message is later checked word for word as it reaches the
    // client.
    if (r.path == "/denied") return refuse(kPermissionDenied, "mkdir /denied: permission denied");
    return {};
  }
  Reply<void> PosixRename(const Request& r) override {
    note("posix-rename", r);
    return {};
  }
  Reply<FsStats> StatVfs(const Request& r) override {
    note("statvfs", r);
    if (r.path == "/missing") return refuse(kNoSuchFile, "statvfs /missing: no such file");
    // The distinct values 1 to 9 make the field order visible in the reply; the read-only flag and
    // 255 come last.
    return FsStats{1, 2, 3, 4, 5, 6, 7, 8, 9, kFsReadOnly, 255};
  }
  Reply<std::unique_ptr<Lister>> List(const Request& r) override {
    note("list", r);
    if (r.path == "/missing") return refuse(kNoSuchFile, "stat /missing: no such file");
    // Each List call gets a fresh lister copying listing as it is at that moment.
    return std::make_unique<VectorLister>(listing);
  }

  std::vector<std::string> calls;
  std::map<std::string, MemFile> files;
  // A default one-entry listing: "a" with size 7.
  std::vector<NameEntry> listing{{"a", Attrs{.flags = kAttrSize, .size = 7}}};

 private:
  void note(std::string_view role, const Request& r) {
    // Records the role, the numeric request type and the path, with the target appended only when
    // it is non-empty.
    std::string call = std::string(role) + " " + std::to_string(r.type) + " " + r.path;
    if (!r.target.empty()) call += " " + r.target;
    calls.push_back(call);
  }
  Reply<std::unique_ptr<FileHandle>> open(std::string_view role, const Request& r) {
    note(role, r);
    if (r.path == "/missing") return refuse(kNoSuchFile, "open /missing: no such file");
    // Indexing files creates an empty entry for a new path, so any open other than /missing
    // succeeds and can be inspected afterwards.
    return std::make_unique<MemHandle>(files[r.path]);
  }
};

// One decoded answer.
struct Answer {
  uint8_t type = 0;
  uint32_t id = 0;
  uint32_t code = 0;               // of a STATUS
  std::string text;                // a STATUS message, a HANDLE, DATA
  std::vector<std::string> names;  // of a NAME
  Attrs attrs;                     // of an ATTRS
  // The raw bytes after the type byte and 4-byte id, used for replies the decoder does not parse,
  // such as EXTENDED_REPLY; min keeps substr valid on packets shorter than five bytes.
  std::string body;                // everything after the id
};

class EngineTest : public ::testing::Test {
 protected:
  // Every fixture test starts after a version 3 INIT, so requests are accepted at once.
  EngineTest() { handshake(); }

  void handshake() {
    std::string init;
    Encoder(init).begin(kInit).u32(3).end();
    engine.Receive(init);
    // One Step handles the INIT and returns true; the VERSION reply is the first packet in the
    // output.
    ASSERT_EQ(engine.Step(), true);
    version = take_packets().at(0);
  }

  // Feeds raw bytes and runs every whole request; false when the engine ended the session.
  bool feed(std::string_view bytes) {
    // Step yields an error when the session ends, false when no whole request is buffered, and
    // true after handling one, so the loop drains every buffered request.
    engine.Receive(bytes);
    while (true) {
      auto stepped = engine.Step();
      if (!stepped) {
        last_error = stepped.error().message();
        return false;
      }
      if (!*stepped) return true;
    }
  }

  // A request of `type` with id 7 and the given encoded fields.
  template <class Fill>
  Answer ask(PacketType type, Fill fill) {
    std::string p;
    Encoder e(p);
    // Every request sent through ask carries id 7, which the status checks compare.
    e.begin(type).u32(7);
    fill(e);
    e.end();
    EXPECT_TRUE(feed(p)) << last_error;
    auto answers = decode_all();
    EXPECT_EQ(answers.size(), 1u);
    // Returns an empty Answer when no reply came, so callers never index past the end; the EXPECT
    // above already reports the fault.
    return answers.empty() ? Answer{} : answers[0];
  }

  std::string open(std::string_view path, uint32_t pflags) {
    // After the path come pflags and an attribute flags word of zero, so no attributes follow.
    Answer a = ask(kOpen, [&](Encoder& e) { e.str(path).u32(pflags).u32(0); });
    EXPECT_EQ(a.type, kHandle) << a.text;
    // The HANDLE reply's string is the opaque handle that later requests send back.
    return a.text;
  }

  std::vector<std::string> take_packets() {
    std::vector<std::string> packets;
    std::string_view rest = engine.output();
    // Each packet is a 4-byte length followed by that many bytes; a trailing fragment shorter than
    // a length field ends the loop.
    while (rest.size() >= 4) {
      Decoder h(rest);
      uint32_t n = 0;
      h.u32(n);
      packets.emplace_back(rest.substr(4, n));
      rest.remove_prefix(4 + n);
    }
    // Clearing the engine's output means each call sees only replies produced since the previous
    // one.
    engine.output().clear();
    return packets;
  }

  std::vector<Answer> decode_all() {
    std::vector<Answer> out;
    for (const auto& p : take_packets()) {
      Answer a;
      Decoder d(p);
      d.u8(a.type);
      d.u32(a.id);
      std::string_view s;
      a.body = p.substr(std::min<size_t>(5, p.size()));
      if (a.type == kStatus) {
        d.u32(a.code);
        d.str(s);
        a.text = s;
      } else if (a.type == kHandle || a.type == kData) {
        d.str(s);
        a.text = s;
      } else if (a.type == kName) {
        uint32_t count = 0;
        d.u32(count);
        for (uint32_t i = 0; i < count; ++i) {
          std::string_view name, longname;
          Attrs attrs;
          // A NAME entry is a name, a long name and attributes; only the names are kept, and a
          // malformed entry stops the loop.
          if (!d.str(name) || !d.str(longname) || !d.attrs(attrs)) break;
          a.names.emplace_back(name);
        }
      } else if (a.type == kAttrs) {
        d.attrs(a.attrs);
      }
      out.push_back(a);
    }
    return out;
  }

  MemHandlers handlers;
  // Small limits let tests reach them: packets up to 4096 bytes, reads cut to 1000 bytes, four
  // open handles.
  Engine engine{handlers, Limits{.max_packet = 4096, .max_read = 1000, .max_handles = 4}};
  std::string version;
  std::string last_error;
};

TEST_F(EngineTest, VersionNamesVersion3AndEveryExtensionOfTheTable) {
  Decoder d(version);
  uint8_t type = 0;
  uint32_t v = 0;
  ASSERT_TRUE(d.u8(type) && d.u32(v));
  EXPECT_EQ(type, kVersion);
  EXPECT_EQ(v, 3u);
  std::vector<std::string> names;
  std::string_view name, data;
  while (d.str(name) && d.str(data)) names.emplace_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"posix-rename@openssh.com", "limits@openssh.com",
                                             "fsync@openssh.com", "statvfs@openssh.com"}));
  // Comparing with ExtensionNames ties the reply to every extension the engine declares.
  EXPECT_EQ(names.size(), ExtensionNames().size());
}

TEST_F(EngineTest, FramingFaultsEndTheSession) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Writes only a length field and a raw body, bypassing Encoder framing, so the length can
  // disagree with the body.
  auto packet = [](uint32_t len, std::string_view body) {
    std::string p;
    Encoder(p).u32(len);
    return p + std::string(body);
  };
  // 4097 is one past max_packet, 0xffffffff is the largest length field, a zero length has no
  // type, and a one-byte packet has a type but no id.
  const Case cases[] = {
      {"longer than the maximum", packet(4097, "")},
      {"the largest length field", packet(0xffffffff, "")},
      {"empty", packet(0, "")},
      {"a second init", packet(5, std::string("\x01\0\0\0\x03", 5))},
      {"no id", packet(1, "\x05")},
  };
  for (const auto& c : cases) {
    MemHandlers h;
    // A fresh engine is needed per case because each fault ends its session.
    Engine e(h, Limits{.max_packet = 4096, .max_read = 1000, .max_handles = 4});
    std::string init;
    Encoder(init).begin(kInit).u32(3).end();
    e.Receive(init);
    ASSERT_EQ(e.Step(), true);
    e.Receive(c.bytes);
    // No value means Step reported an error and ended the session, rather than answering with a
    // status.
    EXPECT_FALSE(e.Step().has_value()) << c.what;
  }
}

TEST(EngineStart, TheFirstPacketMustBeInit) {
  MemHandlers h;
  Engine e(h);
  std::string p;
  Encoder(p).begin(kOpendir).u32(1).str("/").end();
  e.Receive(p);
  // A request before INIT ends the session before any handler is called.
  EXPECT_FALSE(e.Step().has_value());
  EXPECT_TRUE(h.calls.empty());
}

TEST_F(EngineTest, RequestsArrivingInPiecesAreAnsweredWhenWhole) {
  std::string two;
  Encoder(two).begin(kRealpath).u32(1).str(".").end();
  Encoder(two).begin(kRealpath).u32(2).str("a/b").end();
  // Feeding one byte at a time must never fail; replies appear only once a whole packet is
  // buffered.
  for (char c : two) ASSERT_TRUE(feed(std::string_view(&c, 1)));
  auto answers = decode_all();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].id, 1u);
  EXPECT_EQ(answers[0].names, std::vector<std::string>{"/"});
  EXPECT_EQ(answers[1].id, 2u);
  EXPECT_EQ(answers[1].names, std::vector<std::string>{"/a/b"});
}

TEST(CleanPath, MakesPathsAbsoluteAndNeverClimbsAboveTheRoot) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {".", "/"},
      {"/", "/"},
      {"..", "/"},
      {"a/../../b", "/b"},
      {"/x//y/", "/x/y"},
      {"./a/./b/.", "/a/b"},
      {"/a/b/..", "/a"},
  };
  // Empty and "." map to the root, ".." cannot climb above it, and repeated or trailing slashes
  // collapse.
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST_F(EngineTest, MalformedAndUnknownRequestsGetTheirStatus) {
  struct Case {
    const char* what;
    PacketType type;
    std::function<void(Encoder&)> fill;
    uint32_t code;
  };
  // Unknown types and extensions give kOpUnsupported; fields that cannot be decoded (a string
  // length of 1000 in a short packet, attributes cut short, 0xffffffff extended pairs, statvfs
  // without a path) give kBadMessage; handles never issued, or the 300-character one, and an open
  // with neither read nor write give kFailure; handler refusals keep their own code.
  const Case cases[] = {
      {"unknown type", static_cast<PacketType>(99), [](Encoder&) {}, kOpUnsupported},
      {"open without flags", kOpen, [](Encoder& e) { e.str("/f"); }, kBadMessage},
      {"string longer than the packet", kStat, [](Encoder& e) { e.u32(1000).u32(0); }, kBadMessage},
      {"attributes cut short", kSetstat,
       [](Encoder& e) { e.str("/f").u32(kAttrSize | kAttrTimes).u64(1).u32(0); }, kBadMessage},
      {"huge extended attribute count", kMkdir,
       [](Encoder& e) { e.str("/d").u32(kAttrExtended).u32(0xffffffff); }, kBadMessage},
      {"read of a handle never issued", kRead, [](Encoder& e) { e.str("99").u64(0).u32(10); },
       kFailure},
      {"write of a huge handle", kWrite,
       [](Encoder& e) { e.str(std::string(300, '1')).u64(0).str("x"); }, kFailure},
      {"close of a handle never issued", kClose, [](Encoder& e) { e.str("1"); }, kFailure},
      {"fstat of a handle never issued", kFstat, [](Encoder& e) { e.str("x"); }, kFailure},
      {"readdir of a handle never issued", kReaddir, [](Encoder& e) { e.str("1"); }, kFailure},
      {"unknown extension", kExtended, [](Encoder& e) { e.str("hardlink@openssh.com"); },
       kOpUnsupported},
      {"statvfs without a path", kExtended, [](Encoder& e) { e.str("statvfs@openssh.com"); },
       kBadMessage},
      {"statvfs of a missing path", kExtended,
       [](Encoder& e) { e.str("statvfs@openssh.com").str("/missing"); }, kNoSuchFile},
      {"open without read or write", kOpen, [](Encoder& e) { e.str("/f").u32(0).u32(0); },
       kFailure},
      {"handler's refusal", kMkdir, [](Encoder& e) { e.str("/denied").u32(0); }, kPermissionDenied},
      {"handler's missing file", kStat, [](Encoder& e) { e.str("/missing"); }, kNoSuchFile},
  };
  for (const auto& c : cases) {
    Answer a = ask(c.type, c.fill);
    EXPECT_EQ(a.type, kStatus) << c.what;
    EXPECT_EQ(a.id, 7u) << c.what;
    EXPECT_EQ(a.code, c.code) << c.what << ": " << a.text;
    EXPECT_FALSE(a.text.empty()) << c.what;
  }
  // The handler's message reaches the client unchanged in the STATUS text.
  EXPECT_EQ(ask(kMkdir, [](Encoder& e) { e.str("/denied").u32(0); }).text,
            "mkdir /denied: permission denied");
}

TEST_F(EngineTest, OpenFlagsChooseTheRole) {
  // Read alone goes to OpenRead; write, append, or create with truncate go to OpenWrite; read
  // combined with write or create goes to OpenReadWrite.
  const std::pair<uint32_t, const char*> cases[] = {
      {kOpenRead, "read"},
      {kOpenWrite, "write"},
      {kOpenAppend, "write"},
      {kOpenCreate | kOpenTruncate, "write"},
      {kOpenRead | kOpenWrite, "readwrite"},
      {kOpenRead | kOpenCreate, "readwrite"},
  };
  for (auto [flags, role] : cases) {
    handlers.calls.clear();
    // The relative path with "." must reach the handler cleaned to /dir/f.
    std::string h = open("dir/./f", flags);
    ASSERT_EQ(handlers.calls.size(), 1u);
    // The number is the request type recorded by note for this open.
    EXPECT_EQ(handlers.calls[0], std::string(role) + " 3 /dir/f") << flags;
    // Closing each handle keeps the four-slot table from filling across the six cases.
    EXPECT_EQ(ask(kClose, [&](Encoder& e) { e.str(h); }).code, kOk);
  }
}

TEST_F(EngineTest, WritesAndReadsGoByOffsetAndReadsStopAtTheLimitAndTheEnd) {
  std::string h = open("/f", kOpenWrite | kOpenCreate);
  // Writing at offset 3 first and then at 0 shows that data lands by offset, not by arrival order.
  EXPECT_EQ(ask(kWrite, [&](Encoder& e) { e.str(h).u64(3).str("defg"); }).code, kOk);
  EXPECT_EQ(ask(kWrite, [&](Encoder& e) { e.str(h).u64(0).str("abc"); }).code, kOk);
  EXPECT_EQ(handlers.files["/f"].data, "abcdefg");
  ASSERT_EQ(ask(kClose, [&](Encoder& e) { e.str(h); }).code, kOk);
  EXPECT_TRUE(handlers.files["/f"].closed);

  handlers.files["/big"].data = std::string(2500, 'x');
  std::string r = open("/big", kOpenRead);
  // 100000 bytes are asked for, but the reply is cut to max_read, 1000.
  Answer first = ask(kRead, [&](Encoder& e) { e.str(r).u64(0).u32(100000); });
  EXPECT_EQ(first.type, kData);
  EXPECT_EQ(first.text.size(), 1000u);  // cut to max_read
  Answer tail = ask(kRead, [&](Encoder& e) { e.str(r).u64(2400).u32(1000); });
  EXPECT_EQ(tail.text, std::string(100, 'x'));
  EXPECT_EQ(ask(kRead, [&](Encoder& e) { e.str(r).u64(2500).u32(10); }).code, kEof);
  // The largest possible offset must also answer kEof.
  EXPECT_EQ(ask(kRead, [&](Encoder& e) { e.str(r).u64(~0ull).u32(10); }).code, kEof);
  Answer st = ask(kFstat, [&](Encoder& e) { e.str(r); });
  EXPECT_EQ(st.type, kAttrs);
  EXPECT_EQ(st.attrs.size, 2500u);
}

TEST_F(EngineTest, HandleTableIsBoundedAndHandlesLeftOpenAreClosedAtTheEnd) {
  std::vector<std::string> handles;
  // Four opens fill the table, since max_handles is 4.
  for (int i = 0; i < 4; ++i) handles.push_back(open("/f" + std::to_string(i), kOpenWrite));
  Answer full = ask(kOpen, [](Encoder& e) { e.str("/f9").u32(kOpenWrite).u32(0); });
  EXPECT_EQ(full.code, kFailure);
  // The handler had already opened /f9, so the engine closes it again before answering kFailure.
  EXPECT_TRUE(handlers.files["/f9"].closed);  // opened by the handler, closed again
  ASSERT_EQ(ask(kClose, [&](Encoder& e) { e.str(handles[0]); }).code, kOk);
  // The first close freed the slot, so the handle is unknown the second time.
  EXPECT_EQ(ask(kClose, [&](Encoder& e) { e.str(handles[0]); }).code, kFailure);
  // The freed slot is reused, bringing the table back to four.
  open("/f9", kOpenRead);
  EXPECT_EQ(engine.open_handles(), 4u);

  // Finish gives its error to TransferError on every handle still open, then closes them.
  engine.Finish(Error("connection lost"));
  EXPECT_EQ(engine.open_handles(), 0u);
  EXPECT_EQ(handlers.files["/f1"].transfer_error, "connection lost");
  EXPECT_TRUE(handlers.files["/f1"].closed);
  EXPECT_EQ(handlers.files["/f0"].transfer_error, "");  // closed by the client before
}

TEST_F(EngineTest, FolderListingIsPagedFromOneListing) {
  handlers.listing.clear();
  for (int i = 0; i < 250; ++i) handlers.listing.push_back({"n" + std::to_string(i), {}});
  Answer dir = ask(kOpendir, [](Encoder& e) { e.str("/d/"); });
  ASSERT_EQ(dir.type, kHandle);
  std::vector<size_t> pages;
  std::vector<std::string> all;
  // Up to five READDIRs are sent; after the pages run out, the next one answers a kEof status.
  for (int i = 0; i < 5; ++i) {
    Answer page = ask(kReaddir, [&](Encoder& e) { e.str(dir.text); });
    if (page.type == kStatus) {
      EXPECT_EQ(page.code, kEof);
      break;
    }
    pages.push_back(page.names.size());
    all.insert(all.end(), page.names.begin(), page.names.end());
  }
  // 250 names arrive as pages of at most 100.
  EXPECT_EQ(pages, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(all.front(), "n0");
  EXPECT_EQ(all.back(), "n249");
  // All the pages come from a single List call, and the trailing slash is removed from "/d/".
  EXPECT_EQ(handlers.calls, std::vector<std::string>{"list 11 /d"});
  // A folder handle is no file handle.
  EXPECT_EQ(ask(kRead, [&](Encoder& e) { e.str(dir.text).u64(0).u32(1); }).code, kFailure);
}

TEST_F(EngineTest, PathRequestsReachTheHandlersCleaned) {
  // "a/../b" becomes "/b", both rename paths are cleaned, the symlink target "../t" is passed as
  // given, and "//s" becomes "/s".
  ask(kMkdir, [](Encoder& e) { e.str("a/../b").u32(0); });
  ask(kRename, [](Encoder& e) { e.str("/x/.").str("y"); });
  ask(kExtended, [](Encoder& e) { e.str("posix-rename@openssh.com").str("p").str("/q/../r"); });
  ask(kSymlink, [](Encoder& e) { e.str("/l").str("../t"); });
  ask(kSetstat, [](Encoder& e) { e.str("//s").u32(kAttrSize).u64(5); });
  EXPECT_EQ(handlers.calls,
            (std::vector<std::string>{"command 14 /b", "command 18 /x /y", "posix-rename 18 /p /r",
                                      "command 20 /l ../t", "command 9 /s"}));
}

TEST_F(EngineTest, LimitsAnswerTheEnginesBounds) {
  Answer a = ask(kExtended, [](Encoder& e) { e.str("limits@openssh.com"); });
  ASSERT_EQ(a.type, kExtendedReply);
  Decoder d(a.body);
  uint64_t packet = 0, rd = 0, wr = 0, handles = 0;
  // After the id, four u64 values follow: maximum packet, read and write sizes, and open handles;
  // the write bound equals max_read here.
  ASSERT_TRUE(d.u64(packet) && d.u64(rd) && d.u64(wr) && d.u64(handles));
  EXPECT_EQ(packet, 4096u);
  EXPECT_EQ(rd, 1000u);
  EXPECT_EQ(wr, 1000u);
  EXPECT_EQ(handles, 4u);
}

TEST_F(EngineTest, StatVfsAnswersElevenFieldsInOpenSshsOrder) {
  // "d/../" is cleaned to "/" before the handler sees it.
  Answer a = ask(kExtended, [](Encoder& e) { e.str("statvfs@openssh.com").str("d/../"); });
  ASSERT_EQ(a.type, kExtendedReply);
  EXPECT_EQ(a.id, 7u);
  Decoder d(a.body);
  std::vector<uint64_t> fields;
  for (uint64_t v = 0; d.u64(v);) fields.push_back(v);
  EXPECT_EQ(fields, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, kFsReadOnly, 255}));
  EXPECT_EQ(handlers.calls.back(), "statvfs 200 /");

  // Handlers without the role answer that it is unsupported.
  struct Plain : MemHandlers {
    // Forwards to the base Handlers::StatVfs, whose answer must reach the client as
    // kOpUnsupported.
    Reply<FsStats> StatVfs(const Request& r) override { return Handlers::StatVfs(r); }
  } plain;
  Engine e(plain);
  std::string p;
  Encoder(p).begin(kInit).u32(3).end();
  Encoder(p).begin(kExtended).u32(1).str("statvfs@openssh.com").str("/").end();
  e.Receive(p);
  // Steps until no whole request remains or the session ends.
  while (e.Step() == true) {
  }
  Decoder out(e.output());
  uint32_t len = 0, id = 0, code = 0;
  uint8_t type = 0;
  std::string_view skipped;
  ASSERT_TRUE(out.str(skipped));  // the VERSION answer: a packet is framed like a string
  // The second packet is read field by field: length, type, id and status code.
  ASSERT_TRUE(out.u32(len) && out.u8(type) && out.u32(id) && out.u32(code));
  EXPECT_EQ(type, kStatus);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(code, kOpUnsupported);
}

}  // namespace
}  // namespace qs::sftpd::sftp
