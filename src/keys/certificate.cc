// The FTPS certificate and its key: a configured pair, or the data folder's pair, made once.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <vector>

#include "base/file.h"
#include "keys/keys.h"
#include "keys/ossl.h"

namespace qs::keys {
namespace {

namespace fs = std::filesystem;

// Far above any certificate chain; keeps a wrong path from reading a huge file into memory.
constexpr size_t kMaxPemFileBytes = 1 << 20;

Result<std::vector<X509Ptr>> parse_certificates(std::string_view pem, const fs::path& path) {
  BioPtr bio = TRY(memory_reader(pem));
  std::vector<X509Ptr> chain;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    chain.push_back(std::move(cert));
  }
  if (at_end_of_pem()) {
    ERR_clear_error();
    if (chain.empty()) return fail(path.string() + ": no certificate found", ErrorKind::invalid);
    return chain;
  }
  // A block that is PEM but not a certificate fails in the ASN.1 decoder.
  const std::string context = ERR_GET_LIB(ERR_peek_error()) == ERR_LIB_ASN1
                                  ? path.string() + ": cannot decode a certificate"
                                  : path.string();
  return fail(ssl_error(context, ErrorKind::invalid));
}

// Keys are read unattended; an encrypted one must fail instead of prompting on a terminal.
int refuse_passphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

Result<PkeyPtr> parse_private_key(std::string_view pem, const fs::path& path) {
  if (!TRY(has_private_key_block(pem, path.string()))) {
    return fail(path.string() + ": no private key found", ErrorKind::invalid);
  }
  BioPtr bio = TRY(memory_reader(pem));
  bool asked = false;
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_passphrase, &asked));
  if (key) {
    ERR_clear_error();
    return key;
  }
  if (asked) {
    ERR_clear_error();
    return fail(path.string() + ": the private key is protected by a passphrase",
                ErrorKind::invalid);
  }
  return fail(ssl_error(path.string() + ": cannot decode the private key", ErrorKind::invalid));
}

// Parses both texts and checks that the key belongs to the first certificate, the server's own.
Result<CertificatePair> checked_pair(PemPair pair, const fs::path& cert_path,
                                     const fs::path& key_path) {
  const std::vector<X509Ptr> chain = TRY(parse_certificates(pair.cert_pem, cert_path));
  const PkeyPtr key = TRY(parse_private_key(pair.key_pem, key_path));
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return fail(
        key_path.string() + ": private key does not match the certificate in " + cert_path.string(),
        ErrorKind::invalid);
  }
  return pair;
}

// Both files are read before either is parsed, so that a missing file is told apart from a
// damaged one whatever the other holds.
Result<CertificatePair> load_pair(const fs::path& cert_path, const fs::path& key_path) {
  PemPair pair;
  pair.cert_pem = TRY(read_file(cert_path, kMaxPemFileBytes));
  pair.key_pem = TRY(read_file(key_path, kMaxPemFileBytes));
  return checked_pair(std::move(pair), cert_path, key_path);
}

Result<CertificatePair> create_pair(const fs::path& cert_path, const fs::path& key_path) {
  Result<PemPair> fresh = selfSigned();
  if (!fresh) return fail(wrap(fresh.error(), "creating self-signed certificate"));
  TRY(writePrivate(key_path, fresh->key_pem));
  // Anyone may read a certificate; clients see it anyway.
  TRY(write_file_atomic(cert_path, fresh->cert_pem, 0644));
  return checked_pair(std::move(*fresh), cert_path, key_path);
}

}  // namespace

Result<CertificatePair> Certificate(const fs::path& data_dir, const fs::path& cert_file,
                                    const fs::path& key_file) {
  ERR_clear_error();
  if (!cert_file.empty()) return load_pair(cert_file, key_file);
  const fs::path cert_path = data_dir / kCertFile;
  const fs::path key_path = data_dir / kKeyFile;
  Result<CertificatePair> loaded = load_pair(cert_path, key_path);
  if (loaded || !is(loaded.error(), ErrorKind::not_exist)) return loaded;
  return create_pair(cert_path, key_path);
}

}  // namespace qs::keys
