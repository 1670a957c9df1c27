// The FTPS certificate: the self-signed certificate's fields, the default pair made and reused,
// configured pairs taken as they are, and damaged or mismatched pairs refused untouched.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <fstream>
#include <memory>
#include <vector>

#include "keys/keys.h"
#include "support/fixtures.h"

namespace {

namespace fs = std::filesystem;
using qs::ErrorKind;
using qs::keys::Certificate;
using qs::keys::PemPair;
using qs::keys::selfSigned;
using qs::testing::read_text;
using qs::testing::TempDir;
using std::chrono::system_clock;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void write_plain(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

X509Ptr parse_cert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free_all);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

PkeyPtr parse_key(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free_all);
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

time_t utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

time_t seconds_of(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return -1;
  return timegm(&tm);
}

std::string host_name() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

// The subject alternative names as "DNS:name" and "IP:address" texts, in order.
std::vector<std::string> alt_names(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" +
                    std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                ASN1_STRING_length(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = {};
      const int len = ASN1_STRING_length(n->d.iPAddress);
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), text,
                sizeof text);
      out.push_back("IP:" + std::string(text));
    } else {
      out.push_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

bool is_critical(X509* cert, int nid) {
  const int at = X509_get_ext_by_NID(cert, nid, -1);
  return at >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, at)) == 1;
}

std::string common_name(const X509_NAME* name) {
  char cn[256] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, cn, sizeof cn);
  return cn;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(SelfSigned, CertificateCarriesExactlyTheServerFields) {
  const time_t now = utc(2025, 7, 14, 9, 30, 15);
  auto pair = selfSigned(system_clock::from_time_t(now));
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(count_of(pair->cert_pem, "-----BEGIN CERTIFICATE-----"), 1);
  EXPECT_THAT(pair->key_pem, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  const X509Ptr cert = parse_cert(pair->cert_pem);
  const PkeyPtr key = parse_key(pair->key_pem);
  ASSERT_TRUE(cert && key);

  char group[64] = {};
  EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);  // signed by its own key
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

  const std::string host = host_name();
  std::vector<std::string> expected_names{"DNS:localhost"};
  if (!host.empty()) expected_names.push_back("DNS:" + host);
  expected_names.insert(expected_names.end(), {"IP:127.0.0.1", "IP:::1"});
  EXPECT_THAT(alt_names(cert.get()), ElementsAreArray(expected_names));
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(X509_NAME_entry_count(subject), 1);
  EXPECT_EQ(common_name(subject), host.empty() ? "localhost" : host);
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

  EXPECT_EQ(seconds_of(X509_get0_notBefore(cert.get())), now - 3600);
  EXPECT_EQ(seconds_of(X509_get0_notAfter(cert.get())), utc(2030, 7, 14, 9, 30, 15));

  EXPECT_EQ(X509_get_ext_count(cert.get()), 4);
  EXPECT_EQ(X509_get_key_usage(cert.get()), uint32_t{KU_DIGITAL_SIGNATURE});
  EXPECT_TRUE(is_critical(cert.get(), NID_key_usage));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), uint32_t{XKU_SSL_SERVER});
  EXPECT_FALSE(is_critical(cert.get(), NID_ext_key_usage));
  auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(constraints, nullptr);
  EXPECT_EQ(constraints->ca, 0);
  EXPECT_EQ(constraints->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(constraints);
  EXPECT_TRUE(is_critical(cert.get(), NID_basic_constraints));
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
}

TEST(SelfSigned, SerialNumbersAreRandomAndBelowTwoToThe127) {
  std::vector<std::string> serials;
  for (int i = 0; i < 8; ++i) {
    auto pair = selfSigned();
    ASSERT_TRUE(pair) << pair.error().message();
    const X509Ptr cert = parse_cert(pair->cert_pem);
    ASSERT_TRUE(cert);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr), BN_free);
    EXPECT_FALSE(BN_is_negative(serial.get()));
    EXPECT_LE(BN_num_bits(serial.get()), 127);
    char* hex = BN_bn2hex(serial.get());
    serials.emplace_back(hex);
    OPENSSL_free(hex);
  }
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(std::unique(serials.begin(), serials.end()), serials.end());
}

TEST(SelfSigned, ValidityRunsFromAnHourBeforeToFiveCalendarYearsAfter) {
  struct Case {
    time_t now, not_before, not_after;
  } cases[] = {
      // 29 February has no twin five years on; the date moves to 1 March.
      {utc(2024, 2, 29, 12, 0, 0), utc(2024, 2, 29, 11, 0, 0), utc(2029, 3, 1, 12, 0, 0)},
      // The hour back crosses midnight into a leap day.
      {utc(2024, 3, 1, 0, 30, 0), utc(2024, 2, 29, 23, 30, 0), utc(2029, 3, 1, 0, 30, 0)},
      // Five years that hold two leap days are still the same date.
      {utc(2023, 12, 31, 23, 59, 59), utc(2023, 12, 31, 22, 59, 59), utc(2028, 12, 31, 23, 59, 59)},
      // Past 2049 X.509 switches to GeneralizedTime.
      {utc(2046, 1, 1, 0, 0, 0), utc(2045, 12, 31, 23, 0, 0), utc(2051, 1, 1, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    auto pair = selfSigned(system_clock::from_time_t(c.now));
    ASSERT_TRUE(pair) << pair.error().message();
    const X509Ptr cert = parse_cert(pair->cert_pem);
    ASSERT_TRUE(cert);
    EXPECT_EQ(seconds_of(X509_get0_notBefore(cert.get())), c.not_before);
    EXPECT_EQ(seconds_of(X509_get0_notAfter(cert.get())), c.not_after);
  }
}

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // The default pair, made by a first call in a fresh data folder.
  PemPair make_default() {
    auto pair = Certificate(data_, "", "");
    EXPECT_TRUE(pair) << pair.error().message();
    return pair ? *pair : PemPair{};
  }

  TempDir dir_;
  const fs::path data_ = dir_ / "data";
  const fs::path cert_ = data_ / "ftps-cert.pem";
  const fs::path key_ = data_ / "ftps-key.pem";
  mode_t old_umask_ = 0;
};

TEST_F(CertificateTest, FirstStartMakesTheDefaultPairAndLaterStartsReuseIt) {
  const time_t before = std::time(nullptr);
  const PemPair made = make_default();
  const time_t after = std::time(nullptr);

  EXPECT_EQ(read_text(cert_), made.cert_pem);
  EXPECT_EQ(read_text(key_), made.key_pem);
  EXPECT_EQ(mode_of(key_), 0600u);
  EXPECT_EQ(mode_of(cert_), 0644u);
  EXPECT_EQ(mode_of(data_), 0700u);
  const X509Ptr cert = parse_cert(made.cert_pem);
  ASSERT_TRUE(cert);
  const time_t not_before = seconds_of(X509_get0_notBefore(cert.get()));
  EXPECT_GE(not_before, before - 3600);
  EXPECT_LE(not_before, after - 3600);
  std::tm then{};
  gmtime_r(&before, &then);
  const time_t not_after = seconds_of(X509_get0_notAfter(cert.get()));
  EXPECT_GE(not_after, utc(then.tm_year + 1900 + 5, then.tm_mon + 1, then.tm_mday, then.tm_hour,
                           then.tm_min, then.tm_sec));
  EXPECT_LE(not_after - (after - before),
            utc(then.tm_year + 1900 + 5, then.tm_mon + 1, then.tm_mday, then.tm_hour, then.tm_min,
                then.tm_sec));

  auto again = Certificate(data_, "", "");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->cert_pem, made.cert_pem);
  EXPECT_EQ(again->key_pem, made.key_pem);
}

TEST_F(CertificateTest, EitherDefaultFileMissingReplacesBoth) {
  for (const fs::path& removed : {cert_, key_}) {
    SCOPED_TRACE(removed);
    const PemPair old = make_default();
    fs::remove(removed);
    ::chmod(data_.c_str(), 0750);

    auto fresh = Certificate(data_, "", "");
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_NE(fresh->key_pem, old.key_pem);
    EXPECT_NE(fresh->cert_pem, old.cert_pem);
    EXPECT_EQ(read_text(cert_), fresh->cert_pem);
    EXPECT_EQ(read_text(key_), fresh->key_pem);
    EXPECT_EQ(mode_of(key_), 0600u);
    EXPECT_EQ(mode_of(cert_), 0644u);
    EXPECT_EQ(mode_of(data_), 0750u);  // a folder that exists keeps its mode
    fs::remove_all(data_);
  }
}

// A PEM certificate block whose base64 is cut off in the middle.
std::string broken_block(const std::string& cert_pem) {
  std::string out = cert_pem.substr(0, cert_pem.size() / 2);
  out += "\n-----END CERTIFICATE-----\n";
  return out;
}

// A well-formed PEM block whose content is not the DER it claims to be.
std::string not_der(const std::string& label) {
  return "-----BEGIN " + label + "-----\nMIIBAAAA\n-----END " + label + "-----\n";
}

TEST_F(CertificateTest, DamagedOrMismatchedDefaultPairIsAnErrorAndNothingIsOverwritten) {
  auto other = selfSigned();
  ASSERT_TRUE(other) << other.error().message();
  const PemPair good = make_default();
  struct Case {
    const char* name;
    std::string cert, key;
    fs::path named;  // the file the message starts with
    const char* reason;
  } cases[] = {
      {"cert is garbage", "not a certificate\n", good.key_pem, cert_, "no certificate found"},
      {"cert block cut short", broken_block(good.cert_pem), good.key_pem, cert_, ""},
      {"cert is empty", "", good.key_pem, cert_, "no certificate found"},
      {"cert block is not a certificate", not_der("CERTIFICATE"), good.key_pem, cert_,
       "cannot decode a certificate"},
      {"key is garbage", good.cert_pem, "not a key\n", key_, "no private key found"},
      {"key block is not a key", good.cert_pem, not_der("PRIVATE KEY"), key_,
       "cannot decode the private key"},
      {"key is a certificate", good.cert_pem, good.cert_pem, key_, "no private key found"},
      {"key of another certificate", good.cert_pem, other->key_pem, key_, "does not match"},
      {"certificate of another key", other->cert_pem, good.key_pem, key_, "does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_plain(cert_, c.cert);
    write_plain(key_, c.key);
    auto pair = Certificate(data_, "", "");
    ASSERT_FALSE(pair);
    EXPECT_THAT(pair.error().message(), StartsWith(c.named.string() + ": "));
    EXPECT_GT(pair.error().message().size(), c.named.string().size() + 2);
    EXPECT_THAT(pair.error().message(), HasSubstr(c.reason));
    EXPECT_FALSE(is(pair.error(), ErrorKind::not_exist));
    EXPECT_EQ(read_text(cert_), c.cert);
    EXPECT_EQ(read_text(key_), c.key);
    EXPECT_EQ(ERR_peek_error(), 0u);  // no stale reason is left for the next caller
  }
}

TEST_F(CertificateTest, DefaultFileThatExistsButCannotBeReadKeepsTheOther) {
  const PemPair good = make_default();
  // Only a missing file calls for a new pair; these exist and must not cost the key.
  fs::remove(cert_);
  fs::create_directory(cert_);
  auto folder = Certificate(data_, "", "");
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().message(), HasSubstr(cert_.string()));
  EXPECT_EQ(read_text(key_), good.key_pem);

  fs::remove(cert_);
  write_plain(cert_, std::string(2 << 20, 'x'));
  auto large = Certificate(data_, "", "");
  ASSERT_FALSE(large);
  EXPECT_TRUE(is(large.error(), ErrorKind::too_large));
  EXPECT_EQ(read_text(key_), good.key_pem);
}

TEST_F(CertificateTest, EncryptedKeyIsRefusedWithoutAskingForAPassphrase) {
  const PemPair good = make_default();
  const PkeyPtr key = parse_key(good.key_pem);
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new(BIO_s_mem()), BIO_free_all);
  char pass[] = "secret";
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), pass, 6, nullptr,
                                          nullptr),
            1);
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &p);
  const std::string encrypted(p, static_cast<size_t>(n));
  write_plain(key_, encrypted);

  auto pair = Certificate(data_, "", "");
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().message(),
            key_.string() + ": the private key is protected by a passphrase");
  EXPECT_EQ(read_text(key_), encrypted);
}

TEST_F(CertificateTest, ConfiguredPairIsTakenAsItIsEvenWhenExpired) {
  // A chain of two: the server's certificate, then another that it is sent with.
  auto expired = selfSigned(system_clock::from_time_t(utc(2001, 5, 1, 0, 0, 0)));
  auto extra = selfSigned();
  ASSERT_TRUE(expired && extra);
  const fs::path cert = dir_ / "conf" / "server.crt";
  const fs::path key = dir_ / "conf" / "server.key";
  fs::create_directory(dir_ / "conf");
  const std::string chain = expired->cert_pem + extra->cert_pem;
  write_plain(cert, chain);
  write_plain(key, expired->key_pem);
  ::chmod(key.c_str(), 0640);

  auto pair = Certificate(data_, cert, key);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->cert_pem, chain);
  EXPECT_EQ(pair->key_pem, expired->key_pem);
  EXPECT_EQ(read_text(cert), chain);
  EXPECT_EQ(mode_of(key), 0640u);
  EXPECT_FALSE(fs::exists(data_));

  // The key must belong to the first certificate of the chain.
  write_plain(key, extra->key_pem);
  auto swapped = Certificate(data_, cert, key);
  ASSERT_FALSE(swapped);
  EXPECT_THAT(swapped.error().message(), StartsWith(key.string() + ": "));
  EXPECT_THAT(swapped.error().message(), HasSubstr("does not match"));
}

TEST_F(CertificateTest, ConfiguredFilesThatAreMissingAreNeverMade) {
  const fs::path cert = dir_ / "server.crt";
  const fs::path key = dir_ / "server.key";
  const PemPair good = make_default();
  struct Case {
    const char* name;
    bool cert_there, key_there;
    fs::path missing;
  } cases[] = {
      {"both missing", false, false, cert},
      {"cert missing", false, true, cert},
      {"key missing", true, false, key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cert);
    fs::remove(key);
    if (c.cert_there) write_plain(cert, good.cert_pem);
    if (c.key_there) write_plain(key, good.key_pem);
    auto pair = Certificate(dir_ / "other-data", cert, key);
    ASSERT_FALSE(pair);
    EXPECT_TRUE(is(pair.error(), ErrorKind::not_exist));
    EXPECT_EQ(pair.error().message(), "open " + c.missing.string() + ": no such file or directory");
    EXPECT_EQ(fs::exists(cert), c.cert_there);
    EXPECT_EQ(fs::exists(key), c.key_there);
    EXPECT_FALSE(fs::exists(dir_ / "other-data"));
  }
}

TEST_F(CertificateTest, DataFolderThatCannotBeMadeIsAnError) {
  write_plain(dir_ / "file", "in the way");
  auto pair = Certificate(dir_ / "file" / "data", "", "");
  ASSERT_FALSE(pair);
  EXPECT_THAT(pair.error().message(), HasSubstr((dir_ / "file").string()));
  EXPECT_EQ(read_text(dir_ / "file"), "in the way");
}

}  // namespace
