// The server through lftp and curl, in plain FTP, explicit and implicit FTPS, passive and active
// mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ftpd/ftpd_fixture.h"
#include "log/events.h"

namespace qs::ftpd::testing {
namespace {

namespace ev = log::events;
using qs::testing::read_text;

// `i * 7 % 251` groups as `(i * 7) % 251`, so each byte is the seed plus 0 to 250, wrapped into
// char; with seed 'a' (97), i = 1 gives 104 and i = 36 gives 97 + 1. Each seed gives its own
// content.
std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
  return s;
}

// Parent folders are created first, and binary mode writes the bytes as they are.
void write_file(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The TLS mode is "explicit" or "implicit"; passive data connections use ports 50020 to 50040.
FtpServer::Setup ftps(std::string mode) {
  FtpServer::Setup s;
  s.protocol = "ftps";
  s.tls_mode = std::move(mode);
  s.passive_ports = "50020-50040";
  return s;
}

// lftp: a mirror up, a listing, a mirror down and removal, with TLS where the server has it.
void lftp_round_trip(FtpServer& srv, const std::string& url, const std::string& tls_settings) {
  const auto up = srv.dir() / "up";
  write_file(up / "one.bin", pattern(200000, 'a'));
  write_file(up / "sub" / "two.txt", "two\n");
  write_file(up / "sub" / "empty", "");
  const auto down = srv.dir() / "down";
  // With cmd:fail-exit, lftp stops at the first failing command, so a zero status means every step
  // worked; `tls_settings` comes before `open`.
  const std::string script =
      "set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 15; "
      "set ssl:verify-certificate no; " +
      tls_settings + " open -u alice,secret " + url + "; mirror -R " + up.string() +
      " up; cls -1 up; mirror up " + down.string() + "; rm -r up; cls -1";
  const auto r = srv.run({"/usr/bin/lftp", "-c", script});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Only the first `cls` prints anything: after `rm -r up` the home folder lists as empty.
  EXPECT_EQ(r.out, "up/one.bin\nup/sub/\n");
  EXPECT_EQ(read_text(down / "one.bin"), pattern(200000, 'a'));
  EXPECT_EQ(read_text(down / "sub" / "two.txt"), "two\n");
  EXPECT_TRUE(std::filesystem::exists(down / "sub" / "empty"));
  EXPECT_FALSE(std::filesystem::exists(srv.root() / "alice" / "up"));
  // The three files, the empty one included, each give one upload event; folders give none.
  EXPECT_EQ(srv.events().named(ev::kUpload).size(), 3u);
}

TEST(Lftp, PlainFtp) {
  FtpServer srv({});
  // ssl-allow no keeps lftp on plain FTP.
  lftp_round_trip(srv, "ftp://127.0.0.1:" + std::to_string(srv.port()), "set ftp:ssl-allow no;");
}

TEST(Lftp, ExplicitFtps) {
  FtpServer srv(ftps("explicit"));
  // ssl-force and ssl-protect-data require TLS on both the control and the data connection.
  lftp_round_trip(srv, "ftp://127.0.0.1:" + std::to_string(srv.port()),
                  "set ftp:ssl-force true; set ftp:ssl-protect-data true;");
  for (const auto& e : srv.events().named(ev::kUpload)) EXPECT_EQ(e.attrs.at("proto"), "ftps");
}

TEST(Lftp, ImplicitFtps) {
  FtpServer srv(ftps("implicit"));
  lftp_round_trip(srv, "ftps://127.0.0.1:" + std::to_string(srv.port()),
                  "set ftp:ssl-protect-data true;");
}

// curl, the downloading side: whole and ranged downloads, listings, removal.
void curl_downloads(FtpServer& srv, const std::string& base, const std::vector<std::string>& tls,
                    const std::string& data) {
  // Every call gets -sS, a 30-second limit, alice's sign-in and the TLS flags, and then its own
  // arguments.
  const auto run_curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS",         "--max-time", "30",
                                     "--user",        "alice:secret"};
    argv.insert(argv.end(), tls.begin(), tls.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return srv.run(argv);
  };
  // The file is the one that curl_uploads left at d/c.bin.
  auto r = run_curl({"-o", (srv.dir() / "got").string(), base + "/d/c.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Comparing with == keeps megabytes of content out of a failure message, which shows only the
  // size.
  EXPECT_TRUE(read_text(srv.dir() / "got") == data) << read_text(srv.dir() / "got").size();
  // A ranged download restarts at the offset (REST).
  const size_t from = data.size() - 10;
  r = run_curl({"-r", std::to_string(from) + "-", base + "/d/c.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, data.substr(from));
  r = run_curl({"--list-only", base + "/d/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "c.bin\n");
  r = run_curl({base + "/d/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out,
              ::testing::MatchesRegex("-rw.* " + std::to_string(data.size()) + " .* c\\.bin\r?\n"));
  // Commands with a leading '-' are sent after the transfer: the file is deleted, then its folder,
  // while the root is listed.
  r = run_curl({"-Q", "-DELE d/c.bin", "-Q", "-RMD d", base + "/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(srv.root() / "alice" / "d"));
}

// curl, the uploading side: an upload into a new folder, then the rest of it resumed ("-C -"
// asks SIZE and appends), checked byte for byte. Returns the uploaded content.
std::string curl_uploads(FtpServer& srv, const std::string& base,
                         const std::vector<std::string>& tls, char seed) {
  const auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS",         "--max-time", "30",
                                     "--user",        "alice:secret"};
    argv.insert(argv.end(), tls.begin(), tls.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return srv.run(argv);
  };
  // Large enough that the last bytes are still in flight when curl closes the data connection.
  const std::string data = pattern(3000000, seed);
  // The first 1000000 bytes go up first; the whole file is the source for the resumed upload.
  write_file(srv.dir() / "half", data.substr(0, 1000000));
  write_file(srv.dir() / "whole", data);
  auto r = curl({"-T", (srv.dir() / "half").string(), base + "/d/c.bin", "--ftp-create-dirs"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto stored = srv.root() / "alice" / "d" / "c.bin";
  EXPECT_TRUE(read_text(stored) == data.substr(0, 1000000)) << read_text(stored).size();
  // The server reports 1000000 bytes for SIZE, so curl sends only the remaining 2000000.
  r = curl({"-C", "-", "-T", (srv.dir() / "whole").string(), base + "/d/c.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_text(stored) == data) << read_text(stored).size();
  // Any upload-failed event counts as a test failure and shows its error.
  for (const auto& e : srv.events().named(ev::kUploadFailed)) ADD_FAILURE() << e.attrs.at("error");
  return data;
}

TEST(Curl, PlainFtpUploadsResumesAndActiveMode) {
  FtpServer srv({});
  const std::string base = "ftp://127.0.0.1:" + std::to_string(srv.port());
  const std::string data = curl_uploads(srv, base, {}, 'k');
  // Active mode: the server connects back to the client's own address.
  const auto r = srv.run({"/usr/bin/curl", "-sS", "--max-time", "30", "--user", "alice:secret",
                          "-P", "127.0.0.1", "--list-only", base + "/d/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "c.bin\n");
  // The downloads check the same content that was just uploaded.
  curl_downloads(srv, base, {}, data);
}

TEST(Curl, ExplicitFtps) {
  FtpServer srv(ftps("explicit"));
  const std::string base = "ftp://127.0.0.1:" + std::to_string(srv.port());
  const std::string data = curl_uploads(srv, base, {"--ssl-reqd", "-k"}, 'e');
  curl_downloads(srv, base, {"--ssl-reqd", "-k"}, data);
}

TEST(Curl, ImplicitFtps) {
  FtpServer srv(ftps("implicit"));
  const std::string base = "ftps://127.0.0.1:" + std::to_string(srv.port());
  const std::string data = curl_uploads(srv, base, {"-k"}, 'i');
  curl_downloads(srv, base, {"-k"}, data);
}

}  // namespace
}  // namespace qs::ftpd::testing
