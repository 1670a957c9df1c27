// A self-signed certificate for FTPS, so that a fresh installation can offer TLS at once.
#include <limits.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/quote.h"
#include "keys/keys.h"
#include "keys/ossl.h"

namespace qs::keys {
namespace {

using std::chrono::system_clock;

// Clients whose clock runs a little behind still accept a certificate made a moment ago.
constexpr time_t kBackdateSeconds = 60 * 60;
constexpr int kValidYears = 5;
// Serial numbers are below 2^127: 16 random bytes with the top bit cleared.
constexpr int kSerialBytes = 16;

Result<PkeyPtr> new_p256_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(ssl_error("generating an ECDSA P-256 key"));
  return key;
}

// The same month, day and time of day five years on, in UTC. A certificate made on 29 February
// runs until 1 March, as ordinary date arithmetic normalises the missing day.
time_t years_after(time_t start, int years) {
  std::tm tm{};
  gmtime_r(&start, &tm);
  tm.tm_year += years;
  return timegm(&tm);
}

// "localhost", then this machine's host name when it has one. A DNS name in a certificate is
// ASCII (an IA5String); a host name that is not cannot be named.
Result<std::vector<std::string>> dns_names() {
  std::vector<std::string> names{"localhost"};
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return names;
  const std::string name(host);
  for (const unsigned char c : name) {
    if (c >= 0x80) {
      return fail("host name " + quote(name) + " cannot be a DNS name in a certificate",
                  ErrorKind::invalid);
    }
  }
  names.push_back(name);
  return names;
}

Status set_random_serial(X509* cert) {
  unsigned char bytes[kSerialBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail(ssl_error("making a serial number"));
  bytes[0] &= 0x7f;
  BignumPtr serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
    return fail(ssl_error("setting the serial number"));
  }
  return {};
}

Status set_names(X509* cert, const std::string& common_name) {
  X509NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1 ||
      X509_set_subject_name(cert, name.get()) != 1 || X509_set_issuer_name(cert, name.get()) != 1) {
    return fail(ssl_error("setting the subject"));
  }
  return {};
}

Status set_validity(X509* cert, time_t now) {
  if (ASN1_TIME_set(X509_getm_notBefore(cert), now - kBackdateSeconds) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert), years_after(now, kValidYears)) == nullptr) {
    return fail(ssl_error("setting the validity"));
  }
  return {};
}

// Extensions whose values are fixed texts, in OpenSSL's configuration syntax.
Status add_fixed_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return fail(ssl_error(std::string("adding ") + OBJ_nid2sn(nid)));
  }
  return {};
}

// Built from values rather than from configuration text, so that no host name can be read as
// more than one name.
Status add_subject_alt_names(X509* cert, const std::vector<std::string>& dns) {
  GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return fail(ssl_error("adding subjectAltName"));
  auto push = [&](int type, Asn1StringPtr value) -> Status {
    GeneralNamePtr name(GENERAL_NAME_new());
    if (!name || !value) return fail(ssl_error("adding subjectAltName"));
    GENERAL_NAME_set0_value(name.get(), type, value.release());
    if (sk_GENERAL_NAME_push(names.get(), name.get()) == 0) {
      return fail(ssl_error("adding subjectAltName"));
    }
    name.release();
    return {};
  };
  for (const std::string& host : dns) {
    Asn1StringPtr value(ASN1_IA5STRING_new());
    if (value && ASN1_STRING_set(value.get(), host.data(), static_cast<int>(host.size())) != 1) {
      return fail(ssl_error("adding subjectAltName"));
    }
    TRY(push(GEN_DNS, std::move(value)));
  }
  for (const char* ip : {"127.0.0.1", "::1"})
    TRY(push(GEN_IPADD, Asn1StringPtr(a2i_IPADDRESS(ip))));
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return fail(ssl_error("adding subjectAltName"));
  }
  return {};
}

Result<std::string> certificate_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return fail(ssl_error("encoding the certificate"));
  }
  return memory_contents(bio.get());
}

// PKCS#8, unencrypted: "BEGIN PRIVATE KEY".
Result<std::string> private_key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(ssl_error("encoding the private key"));
  }
  return memory_contents(bio.get());
}

}  // namespace

Result<PemPair> selfSigned(system_clock::time_point now) {
  ERR_clear_error();
  const PkeyPtr key = TRY(new_p256_key());
  const std::vector<std::string> dns = TRY(dns_names());
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return fail(ssl_error("making the certificate"));
  }
  TRY(set_random_serial(cert.get()));
  TRY(set_names(cert.get(), dns.back()));
  TRY(set_validity(cert.get(), system_clock::to_time_t(now)));
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail(ssl_error("setting the key"));
  TRY(add_fixed_extension(cert.get(), NID_key_usage, "critical,digitalSignature"));
  TRY(add_fixed_extension(cert.get(), NID_ext_key_usage, "serverAuth"));
  TRY(add_fixed_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"));
  TRY(add_subject_alt_names(cert.get(), dns));
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return fail(ssl_error("signing the certificate"));
  }
  PemPair pair;
  pair.cert_pem = TRY(certificate_pem(cert.get()));
  pair.key_pem = TRY(private_key_pem(key.get()));
  return pair;
}

Result<PemPair> selfSigned() {
  return selfSigned(system_clock::now());
}

}  // namespace qs::keys
