// The SSH host key: the default file made once in the OpenSSH format and reused, configured
// files never made, bad files refused and left alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "keys/keys.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using qs::ErrorKind;
using qs::keys::HostKey;
using qs::keys::SshKey;
using qs::testing::read_text;
using qs::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void write_plain(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string public_base64(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) return "";
  std::string out(b64);
  ssh_string_free_char(b64);
  return out;
}

// Reads the binary layout of an OpenSSH private-key file, as OpenSSH's PROTOCOL.key gives it.
class OpenSshReader {
 public:
  explicit OpenSshReader(std::string bytes) : bytes_(std::move(bytes)) {}
  bool ok() const { return ok_; }
  bool at_end() const { return at_ == bytes_.size(); }
  std::string raw(size_t n) {
    if (!ok_ || bytes_.size() - at_ < n) {
      ok_ = false;
      return "";
    }
    std::string out = bytes_.substr(at_, n);
    at_ += n;
    return out;
  }
  uint32_t u32() {
    const std::string b = raw(4);
    if (!ok_) return 0;
    return uint32_t(uint8_t(b[0])) << 24 | uint32_t(uint8_t(b[1])) << 16 |
           uint32_t(uint8_t(b[2])) << 8 | uint32_t(uint8_t(b[3]));
  }
  std::string str() { return raw(u32()); }
  std::string rest() { return raw(bytes_.size() - at_); }

 private:
  std::string bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

std::string base64_decode(const std::string& text) {
  std::string in;
  for (char c : text) {
    if (c != '\n' && c != '\r') in.push_back(c);
  }
  std::string out(in.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return "";
  size_t padding = 0;
  while (padding < in.size() && in[in.size() - 1 - padding] == '=') ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

// The public key as ssh-keygen reads it from the file, or "" when ssh-keygen is absent.
std::string ssh_keygen_public(const fs::path& file) {
  const std::string command = "ssh-keygen -y -f '" + file.string() + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return "";
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

class HostKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  TempDir dir_;
  mode_t old_umask_ = 0;
};

TEST_F(HostKeyTest, FirstStartMakesAnEd25519KeyAndLaterStartsReuseIt) {
  const fs::path data = dir_ / "made" / "data";
  const fs::path file = data / "sftp-host-key";

  auto first = HostKey(data, "");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(ssh_key_type(first->get()), SSH_KEYTYPE_ED25519);
  EXPECT_TRUE(ssh_key_is_private(first->get()));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(dir_ / "made"), 0700u);

  const std::string text = read_text(file);
  auto second = HostKey(data, "");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(ssh_key_cmp(first->get(), second->get(), SSH_KEY_CMP_PRIVATE), 0);
  EXPECT_EQ(read_text(file), text);
}

TEST_F(HostKeyTest, NewKeyFileIsUnencryptedOpenSshFormatWithAnEmptyComment) {
  auto key = HostKey(dir_.path(), "");
  ASSERT_TRUE(key) << key.error().message();
  const fs::path file = dir_ / "sftp-host-key";
  const std::string text = read_text(file);

  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string end = "-----END OPENSSH PRIVATE KEY-----\n";
  ASSERT_THAT(text, StartsWith(begin));
  ASSERT_TRUE(text.ends_with(end));
  const std::string body = text.substr(begin.size(), text.size() - begin.size() - end.size());
  for (size_t at = 0; at < body.size();) {
    const size_t nl = body.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_LE(nl - at, 70u);
    at = nl + 1;
  }

  OpenSshReader r(base64_decode(body));
  EXPECT_EQ(r.raw(15), std::string("openssh-key-v1\0", 15));
  EXPECT_EQ(r.str(), "none");  // cipher
  EXPECT_EQ(r.str(), "none");  // key derivation
  EXPECT_EQ(r.str(), "");      // key derivation options
  EXPECT_EQ(r.u32(), 1u);
  r.str();  // the public key
  OpenSshReader priv(r.str());
  EXPECT_TRUE(r.at_end());
  ASSERT_TRUE(r.ok());

  EXPECT_EQ(priv.u32(), priv.u32());  // the check numbers agree when nothing is encrypted
  EXPECT_EQ(priv.str(), "ssh-ed25519");
  EXPECT_EQ(priv.str().size(), 32u);
  EXPECT_EQ(priv.str().size(), 64u);
  EXPECT_EQ(priv.str(), "");  // comment
  const std::string padding = priv.rest();
  ASSERT_TRUE(priv.ok());
  for (size_t i = 0; i < padding.size(); ++i) EXPECT_EQ(padding[i], char(i + 1));

  const std::string from_keygen = ssh_keygen_public(file);
  if (from_keygen.empty()) GTEST_SKIP() << "ssh-keygen is not available";
  EXPECT_EQ(from_keygen, "ssh-ed25519 " + public_base64(key->get()) + "\n");
}

TEST_F(HostKeyTest, ConfiguredFileIsReadAndNeverMade) {
  // A key of another kind that SSH accepts, from a file outside the data folder.
  const fs::path data = dir_ / "data";
  const fs::path configured = dir_ / "host-ecdsa.pem";
  {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free_all);
    ASSERT_EQ(
        PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &p);
    write_plain(configured, std::string(p, static_cast<size_t>(n)));
  }
  auto key = HostKey(data, configured);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(ssh_key_type(key->get()), SSH_KEYTYPE_ECDSA_P256);
  EXPECT_FALSE(fs::exists(data));

  const fs::path missing = dir_ / "absent-key";
  auto err = HostKey(data, missing);
  ASSERT_FALSE(err);
  EXPECT_TRUE(is(err.error(), ErrorKind::not_exist));
  EXPECT_EQ(err.error().message(), "open " + missing.string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(data));
}

// An encrypted key in OpenSSL's PEM form, which would need a passphrase nobody can type.
std::string encrypted_pem_key() {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<BIO, void (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free_all);
  char pass[] = "secret";
  PEM_write_bio_PKCS8PrivateKey(bio.get(), pkey.get(), EVP_aes_256_cbc(), pass,
                                static_cast<int>(std::strlen(pass)), nullptr, nullptr);
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

TEST_F(HostKeyTest, DamagedDefaultFileIsAnErrorWithItsPathAndIsLeftAlone) {
  // A real key cut short keeps its header, so the OpenSSH reader rather than PEM fails on it.
  ASSERT_TRUE(HostKey(dir_ / "whole", ""));
  const std::string whole = read_text(dir_ / "whole" / "sftp-host-key");
  struct Case {
    const char* name;
    std::string content;
    const char* reason;  // a part of the reason, or "" for any non-empty one
  } cases[] = {
      {"garbage", "this is not a key\n", "no private key found"},
      {"empty", "", "no private key found"},
      {"public key",
       "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAqueb82k5tsgk+b5OoZKzLw1hfyAUwAwUnvkZJlHu99\n",
       "no private key found"},
      {"base64 damaged",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nAA!!\n-----END OPENSSH PRIVATE KEY-----\n", ""},
      {"truncated", whole.substr(0, whole.size() / 2), ""},
      {"encrypted", encrypted_pem_key(), "passphrase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = dir_ / c.name;
    fs::create_directory(data);
    const fs::path file = data / "sftp-host-key";
    write_plain(file, c.content);
    ::chmod(file.c_str(), 0640);

    auto key = HostKey(data, "");
    ASSERT_FALSE(key);
    EXPECT_THAT(key.error().message(), StartsWith(file.string() + ": "));
    const std::string reason = key.error().message().substr(file.string().size() + 2);
    EXPECT_THAT(reason, Not(IsEmpty()));
    EXPECT_THAT(reason, HasSubstr(c.reason));
    EXPECT_FALSE(is(key.error(), ErrorKind::not_exist));
    EXPECT_EQ(read_text(file), c.content);
    EXPECT_EQ(mode_of(file), 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
  }
}

TEST_F(HostKeyTest, KeyAfterBlankLinesIsRead) {
  ASSERT_TRUE(HostKey(dir_.path(), ""));
  const fs::path configured = dir_ / "edited-key";
  write_plain(configured, "\n  \n" + read_text(dir_ / "sftp-host-key"));
  auto key = HostKey(dir_ / "unused", configured);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(ssh_key_type(key->get()), SSH_KEYTYPE_ED25519);
}

TEST_F(HostKeyTest, DataFolderThatCannotBeMadeIsAnError) {
  write_plain(dir_ / "file", "a file where the data folder should be");
  auto key = HostKey(dir_ / "file" / "data", "");
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().message(), HasSubstr((dir_ / "file").string()));
  EXPECT_EQ(read_text(dir_ / "file"), "a file where the data folder should be");
}

}  // namespace
