// The server through Python's ftplib: plain FTP, explicit and implicit FTPS, sign-in refusals,
// data-connection safety, permissions and the upload limit, ABOR during transfers, TLS session
// resumption on data connections, and an IPv6 listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ftpd/ftpd_fixture.h"
#include "log/events.h"

namespace qs::ftpd::testing {
namespace {

using ::testing::HasSubstr;
namespace ev = log::events;

// Common start of every script: connect (plain, explicit or implicit TLS) and helpers.
constexpr std::string_view kPrelude = R"PY(
import ftplib, io, socket, ssl, sys
host, port = sys.argv[1], int(sys.argv[2])
def ctx():
    c = ssl.create_default_context()
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    return c
class ImplicitFTP(ftplib.FTP_TLS):
    def connect(self, host, port, timeout=20):
        self.host, self.port = host, port
        self.sock = socket.create_connection((host, port), timeout)
        self.af = self.sock.family
        self.sock = self.context.wrap_socket(self.sock, server_hostname=host)
        self.file = self.sock.makefile('r', encoding=self.encoding)
        self.welcome = self.getresp()
        return self.welcome
def get(ftp, name, rest=None):
    out = io.BytesIO()
    ftp.retrbinary('RETR ' + name, out.write, rest=rest)
    return out.getvalue()
def put(ftp, name, data, rest=None, cmd='STOR'):
    ftp.storbinary(cmd + ' ' + name, io.BytesIO(data), rest=rest)
def expect_error(fn, *words):
    try:
        fn()
    except ftplib.all_errors as e:
        for w in words:
            assert w in str(e), (w, str(e))
        return str(e)
    raise AssertionError('no error for ' + repr(words))
)PY";

std::string script(std::string_view body) {
  return std::string(kPrelude) + std::string(body);
}

TEST(Ftplib, PlainFtpWalkThrough) {
  FtpServer srv({});
  const auto r = srv.python(script(R"PY(
ftp = ftplib.FTP()
assert ftp.connect(host, port, timeout=20).startswith('220 Welcome')
expect_error(lambda: ftp.sendcmd('AUTH TLS'), 'TLS is not enabled on this server')
expect_error(lambda: ftp.pwd(), '530')
ftp.login('alice', 'secret')
feat = ftp.sendcmd('FEAT')
for f in ('SIZE', 'MDTM', 'MFMT', 'EPSV', 'REST STREAM', 'UTF8', 'MLST'):
    assert ' ' + f in feat, feat
assert 'AUTH TLS' not in feat, feat
assert 'quaystone' in ftp.sendcmd('STAT')
assert ftp.sendcmd('SYST').startswith('215')
assert ftp.sendcmd('OPTS UTF8 ON').startswith('200')
assert ftp.sendcmd('TYPE I').startswith('200')
assert ftp.sendcmd('MODE S').startswith('200')
assert ftp.sendcmd('STRU F').startswith('200')
assert ftp.sendcmd('ALLO 100').startswith('202')
assert ftp.sendcmd('HELP').startswith('214')
expect_error(lambda: ftp.sendcmd('SITE CHMOD 777 x'), '502')
expect_error(lambda: ftp.sendcmd('XYZZY'), '502')
assert ftp.pwd() == '/'
assert ftp.mkd('dir "q"') == '/dir "q"'
ftp.cwd('dir "q"')
assert ftp.pwd() == '/dir "q"'
ftp.cwd('..')
data = bytes(range(256)) * 4000
put(ftp, 'dir "q"/a.bin', data)
assert ftp.size('dir "q"/a.bin') == len(data)
assert get(ftp, 'dir "q"/a.bin') == data
assert get(ftp, 'dir "q"/a.bin', rest=1000) == data[1000:]
put(ftp, 'dir "q"/a.bin', b'tail', cmd='APPE')
assert ftp.size('dir "q"/a.bin') == len(data) + 4
assert ftp.sendcmd('MFMT 20200102030405 dir "q"/a.bin').startswith('213 Modify=20200102030405')
assert ftp.sendcmd('MDTM dir "q"/a.bin') == '213 20200102030405'
assert ftp.nlst('dir "q"') == ['a.bin']
facts = dict(ftp.mlsd('dir "q"'))
assert facts['a.bin']['type'] == 'file' and facts['a.bin']['size'] == str(len(data) + 4), facts
assert facts['a.bin']['modify'] == '20200102030405', facts
lines = []
ftp.retrlines('LIST -la dir "q"', lines.append)
assert len(lines) == 1 and lines[0].startswith('-rw') and lines[0].endswith(' a.bin'), lines
assert 'type=file' in ftp.sendcmd('MLST dir "q"/a.bin')
ftp.rename('dir "q"/a.bin', 'b.bin')
expect_error(lambda: ftp.size('dir "q"/a.bin'), '550')
expect_error(lambda: ftp.rmd('b.bin'), '550')
ftp.delete('b.bin')
ftp.rmd('dir "q"')
assert ftp.nlst() == []
assert ftp.sendcmd('ABOR').startswith('225')
ftp.quit()
print('ok')
)PY"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");

  ASSERT_TRUE(eventually([&] { return !srv.events().named(ev::kDisconnect).empty(); }));
  const auto login = srv.events().named(ev::kLogin);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].attrs.at("proto"), "ftp");
  EXPECT_EQ(login[0].attrs.at("user"), "alice");
  EXPECT_THAT(login[0].attrs.at("remote"), ::testing::StartsWith("127.0.0.1:"));
  const auto uploads = srv.events().named(ev::kUpload);
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].attrs.at("bytes"), "1024000");
  EXPECT_EQ(uploads[0].attrs.at("proto"), "ftp");
  EXPECT_EQ(uploads[1].attrs.at("bytes"), "4");
  const auto downloads = srv.events().named(ev::kDownload);
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[1].attrs.at("bytes"), std::to_string(1024000 - 1000));
  EXPECT_EQ(srv.events().named(ev::kMkdir).size(), 1u);
  EXPECT_EQ(srv.events().named(ev::kRename).size(), 1u);
  EXPECT_EQ(srv.events().named(ev::kDelete).size(), 2u);
  EXPECT_EQ(srv.events().named(ev::kConnect).size(), 1u);
  // Nothing of the engine's own below warning level reached the log.
  for (const auto& e : srv.events().all()) {
    EXPECT_EQ(e.attrs.count("proto"), 1u) << e.name;
  }
}

}  // namespace
}  // namespace qs::ftpd::testing

namespace qs::ftpd::testing {
namespace {

TEST(Ftplib, ExplicitFtpsNeedsTlsBeforeSignInAndForData) {
  FtpServer::Setup setup;
  setup.protocol = "ftps";
  setup.tls_mode = "explicit";
  FtpServer srv(setup);
  const auto r = srv.python(script(R"PY(
plain = ftplib.FTP()
plain.connect(host, port, timeout=20)
assert 'AUTH TLS' in plain.sendcmd('FEAT')
expect_error(lambda: plain.login('alice', 'secret'), '530')
plain.close()

ftp = ftplib.FTP_TLS(context=ctx())
ftp.connect(host, port, timeout=20)
ftp.login('alice', 'secret')
expect_error(lambda: ftp.nlst(), '521')
expect_error(lambda: ftp.sendcmd('PROT C'), '534')
ftp.prot_p()
data = b'x' * 300000
put(ftp, 'f.bin', data)
assert get(ftp, 'f.bin') == data
assert get(ftp, 'f.bin', rest=299999) == b'x'
assert ftp.nlst() == ['f.bin']
ftp.set_pasv(False)
assert get(ftp, 'f.bin') == data
put(ftp, 'empty', b'')
assert ftp.nlst() == ['empty', 'f.bin']
ftp.quit()
print('ok')
)PY"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
  const auto up = srv.events().named(ev::kUpload);
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[0].attrs.at("proto"), "ftps");
  EXPECT_EQ(up[0].attrs.at("bytes"), "300000");
  EXPECT_EQ(up[1].attrs.at("bytes"), "0");
}

TEST(Ftplib, ImplicitFtpsFromTheFirstByte) {
  FtpServer::Setup setup;
  setup.protocol = "ftps";
  setup.tls_mode = "implicit";
  FtpServer srv(setup);
  const auto r = srv.python(script(R"PY(
ftp = ImplicitFTP(context=ctx())
assert ftp.connect(host, port).startswith('220 Welcome')
ftp.login('alice', 'secret')
ftp.prot_p()
put(ftp, 'g.txt', b'hello')
assert get(ftp, 'g.txt') == b'hello'
ftp.quit()

# A client that does not start TLS hears no greeting.
s = socket.create_connection((host, port), 20)
s.settimeout(1.5)
try:
    got = s.recv(100)
except socket.timeout:
    got = b''
assert not got.startswith(b'220'), got
s.close()
print('ok')
)PY"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
  // The guard admitted both connections and the server saw both.
  ASSERT_TRUE(eventually([&] { return srv.events().named(ev::kDisconnect).size() == 2; }));
  EXPECT_EQ(srv.events().named(ev::kConnect).size(), 2u);
}

TEST(Ftplib, OnePasswordPerConnectionAndBans) {
  config::SecurityConfig sec;
  sec.MaxLoginFailures = 1;
  sec.BanMinutes = 10;
  FtpServer::Setup setup;
  setup.security = sec;
  FtpServer srv(setup);
  const auto r = srv.python(script(R"PY(
waiting = ftplib.FTP()
waiting.connect(host, port, timeout=20)
ftp = ftplib.FTP()
ftp.connect(host, port, timeout=20)
expect_error(lambda: ftp.login('alice', 'wrong'), '530', 'invalid username or password')
# The refusal ended the connection.
expect_error(lambda: ftp.sendcmd('NOOP'))
# The address is banned now; a connection made before the ban is refused without a check.
expect_error(lambda: waiting.login('alice', 'secret'), '530',
             'too many wrong passwords; try again later')
print('ok')
)PY"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
  const auto failed = srv.events().named(ev::kLoginFailed);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].attrs.count("reason"), 0u);
  EXPECT_EQ(failed[0].attrs.at("user"), "alice");
  EXPECT_EQ(failed[0].level, log::kWarn);
  EXPECT_EQ(failed[1].attrs.at("reason"), "address is blocked");
  // One ban at level 1: the refused attempt while banned did not lengthen it.
  const auto blocked = srv.events().named(ev::kBlocked);
  ASSERT_EQ(blocked.size(), 1u);
  const auto blocks = guard::Blocks(srv.guard());
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Level, 1);
}

TEST(Ftplib, DataConnectionsOnlyFromAndToTheClient) {
  FtpServer::Setup setup;
  setup.passive_ports = "50000-50010";
  FtpServer srv(setup);
  const auto r = srv.python(script(R"PY(
import re
ftp = ftplib.FTP()
ftp.connect(host, port, timeout=20)
ftp.login('alice', 'secret')
for _ in range(3):
    resp = ftp.sendcmd('PASV')
    nums = [int(n) for n in re.search(r'\((.*)\)', resp).group(1).split(',')]
    assert nums[:4] == [127, 0, 0, 1], resp
    assert 50000 <= nums[4] * 256 + nums[5] <= 50010, resp
    resp = ftp.sendcmd('EPSV')
    assert 50000 <= int(re.search(r'\|\|\|(\d+)\|', resp).group(1)) <= 50010, resp
# No bounce: PORT and EPRT may name only the client's own address.
expect_error(lambda: ftp.sendcmd('PORT 10,0,0,1,4,1'), '504')
expect_error(lambda: ftp.sendcmd('EPRT |1|127.0.0.2|1025|'), '504')
expect_error(lambda: ftp.sendcmd('PORT 1,2,3'), '501')
expect_error(lambda: ftp.sendcmd('EPRT |3|x|1|'), '522')
# A stranger connecting first to the passive port does not get the data.
put(ftp, 'secret.txt', b'for alice only')
resp = ftp.sendcmd('EPSV')
pport = int(re.search(r'\|\|\|(\d+)\|', resp).group(1))
stranger = socket.create_connection((host, pport), 5, source_address=('127.0.0.2', 0))
mine = socket.create_connection((host, pport), 5)
ftp.sendcmd('TYPE I')
ftp.putcmd('RETR secret.txt')
assert ftp.getresp().startswith('150')
got = b''
while True:
    b = mine.recv(100)
    if not b: break
    got += b
mine.close()
assert got == b'for alice only', got
assert ftp.voidresp().startswith('226')
stranger.settimeout(5)
assert stranger.recv(100) == b''
# Active mode to the client's own port works.
ftp.set_pasv(False)
assert get(ftp, 'secret.txt') == b'for alice only'
ftp.quit()
print('ok')
)PY"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
  const auto foreign = srv.events().named("ftp_data_foreign_address");
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(foreign[0].level, log::kWarn);
  EXPECT_EQ(foreign[0].attrs.at("proto"), "ftp");
  EXPECT_EQ(foreign[0].attrs.count("clientId"), 1u);
}

TEST(Ftplib, PermissionsResumeAndUploadLimit) {
  config::SecurityConfig sec;
  sec.MaxUploadMB = 1;
  FtpServer::Setup setup;
  setup.security = sec;
  setup.users = {account("bob", "pw", {"read", "write", "list"}), account("carol", "pw", {"list"})};
  FtpServer srv(setup);
  const auto r = srv.python(script(R"PY(
ftp = ftplib.FTP()
ftp.connect(host, port, timeout=20)
ftp.login('bob', 'pw')
put(ftp, 'part.bin', b'a' * 1000)
# Without Delete, replacing content is refused, resuming at the end is not.
expect_error(lambda: put(ftp, 'part.bin', b'b' * 10), '550')
put(ftp, 'part.bin', b'c' * 500, rest=1000)
assert get(ftp, 'part.bin') == b'a' * 1000 + b'c' * 500
expect_error(lambda: ftp.delete('part.bin'), '550')
# Beyond the upload limit the upload fails and the partial file is gone.
def put_too_much():
    try:
        put(ftp, 'big.bin', b'z' * (2 * 1024 * 1024))
    except OSError:
        ftp.getresp()  # the server stopped reading; its reply still comes
expect_error(put_too_much, '552')
assert 'big.bin' not in ftp.nlst()
ftp.quit()

ftp = ftplib.FTP()
ftp.connect(host, port, timeout=20)
ftp.login('carol', 'pw')
assert ftp.nlst() == []
expect_error(lambda: ftp.mkd('x'), '550')
expect_error(lambda: put(ftp, 'y', b'1'), '550')
expect_error(lambda: put(ftp, '../bob/part.bin', b'1'), '550')
ftp.quit()
print('ok')
)PY"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
  const auto failed = srv.events().named(ev::kUploadFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].attrs.at("error"), "file is larger than the upload limit");
  EXPECT_FALSE(srv.events().named(ev::kDenied).empty());
}

// ABOR while a download or an upload is running, and while the server still waits for the data
// connection: the transfer command gets 426, the ABOR 226, and the session goes on.
TEST(Ftplib, AbortDuringTransfers) {
  for (const std::string protocol : {"ftp", "ftps"}) {
    SCOPED_TRACE(protocol);
    FtpServer::Setup setup;
    setup.protocol = protocol;
    FtpServer srv(setup);
    // Far more than the sockets' buffers hold, so the download is still running at the ABOR;
    // sparse, so it costs no disk.
    std::filesystem::create_directories(srv.root() / "alice");
    std::ofstream(srv.root() / "alice" / "big.bin").close();
    std::filesystem::resize_file(srv.root() / "alice" / "big.bin", 1 << 30);
    const auto r = srv.python(script(R"PY(
if sys.argv[3] == 'ftps':
    ftp = ftplib.FTP_TLS(context=ctx())
    ftp.connect(host, port, timeout=20)
    ftp.login('alice', 'secret')
    ftp.prot_p()
else:
    ftp = ftplib.FTP()
    ftp.connect(host, port, timeout=20)
    ftp.login('alice', 'secret')
ftp.voidcmd('TYPE I')

conn = ftp.transfercmd('RETR big.bin')
assert len(conn.recv(1000)) > 0
assert ftp.abort().startswith('426')
assert ftp.getresp().startswith('226')
conn.close()

conn = ftp.transfercmd('STOR part.bin')
conn.sendall(b'u' * 100000)
assert ftp.abort().startswith('426')
assert ftp.getresp().startswith('226')
conn.close()

# Before the client has opened the data connection.
ftp.sendcmd('PASV')
ftp.putcmd('RETR big.bin')
assert ftp.abort().startswith('426')
assert ftp.getresp().startswith('226')

# Many commands sent during a transfer all run after it, in order.
conn = ftp.transfercmd('RETR big.bin', rest=(1 << 30) - 64 * 1024 * 1024)
assert len(conn.recv(1000)) > 0
ftp.sock.sendall(b''.join(b'MDTM big.bin\r\n' if i % 2 else b'NOOP\r\n' for i in range(200)))
got = 1000
while True:
    b = conn.recv(1 << 16)
    if not b:
        break
    got += len(b)
if sys.argv[3] == 'ftps':
    conn.unwrap()
conn.close()
assert got == 64 * 1024 * 1024, got
assert ftp.voidresp().startswith('226')
for i in range(200):
    assert ftp.getresp().startswith('213' if i % 2 else '200')

# The session goes on: commands queued behind the ABOR run in order, transfers work.
ftp.putcmd('NOOP')
ftp.putcmd('PWD')
assert ftp.getresp().startswith('200')
assert ftp.getresp() == '257 "/" is the current folder'
put(ftp, 'small.txt', b'after the abort')
assert get(ftp, 'small.txt') == b'after the abort'
assert ftp.sendcmd('ABOR').startswith('225')
ftp.quit()
print('ok')
)PY"),
                              {protocol});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok\n");
    const auto failed = srv.events().named(ev::kUploadFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].attrs.at("path"), "/part.bin");
    EXPECT_EQ(srv.events().named(ev::kUpload).size(), 1u);
  }
}

// A data connection may resume the control connection's TLS session (TLS 1.3 tickets, TLS 1.2
// session IDs) and need not: a client that makes a new session each time works as well.
TEST(Ftplib, DataConnectionsMayResumeTheControlSession) {
  FtpServer::Setup setup;
  setup.protocol = "ftps";
  FtpServer srv(setup);
  const auto r = srv.python(script(R"PY(
class Resuming(ftplib.FTP_TLS):
    reused = []
    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                        session=self.sock.session)
        self.reused.append(conn.session_reused)
        return conn, size

for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
    c = ctx()
    c.maximum_version = version
    for cls in (Resuming, ftplib.FTP_TLS):
        ftp = cls(context=c)
        ftp.connect(host, port, timeout=20)
        ftp.login('alice', 'secret')
        ftp.prot_p()
        put(ftp, 'f.bin', b'r' * 100000)
        assert get(ftp, 'f.bin') == b'r' * 100000
        assert ftp.nlst() == ['f.bin']
        ftp.quit()
    assert Resuming.reused == [True] * 3, (version, Resuming.reused)
    Resuming.reused = []
print('ok')
)PY"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

// On an IPv6 listener PASV, which can name only IPv4 addresses, is refused; EPSV and EPRT carry
// the transfers.
TEST(Ftplib, Ipv6ListenerUsesEpsvAndEprt) {
  FtpServer::Setup setup;
  setup.bind = "::1";
  setup.passive_ports = "50050-50060";
  FtpServer srv(setup);
  const auto r = srv.python(script(R"PY(
import re
ftp = ftplib.FTP()
ftp.connect(host, port, timeout=20)
assert ftp.af == socket.AF_INET6
ftp.login('alice', 'secret')
expect_error(lambda: ftp.sendcmd('PASV'), '425', 'EPSV')
resp = ftp.sendcmd('EPSV')
assert 50050 <= int(re.search(r'\|\|\|(\d+)\|', resp).group(1)) <= 50060, resp
put(ftp, 'six.bin', b'6' * 200000)
assert get(ftp, 'six.bin') == b'6' * 200000
ftp.set_pasv(False)
assert get(ftp, 'six.bin') == b'6' * 200000
assert ftp.nlst() == ['six.bin']
ftp.quit()
print('ok')
)PY"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
  const auto login = srv.events().named(ev::kLogin);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_THAT(login[0].attrs.at("remote"), ::testing::StartsWith("[::1]:"));
}

}  // namespace
}  // namespace qs::ftpd::testing
