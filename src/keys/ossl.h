// Owners for the OpenSSL objects this module makes, and OpenSSL's error queue as an Error.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qs::keys {

template <auto Free>
struct OsslFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using BioPtr = std::unique_ptr<BIO, OsslFree<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OsslFree<BN_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OsslFree<X509_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OsslFree<X509_NAME_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, OsslFree<X509_EXTENSION_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, OsslFree<GENERAL_NAME_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OsslFree<GENERAL_NAMES_free>>;
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, OsslFree<ASN1_STRING_free>>;

// The reason text of the earliest error in this thread's OpenSSL queue ("bad base64 decode"),
// passing over a key decoder's generic "unsupported" when a cause follows it, or `fallback` when
// the queue is empty. The queue is emptied either way, so that a later
// failure is not explained by an old one.
std::string ssl_reason(std::string_view fallback = "unknown error");

// "<context>: <reason>" with the reason from ssl_reason.
Error ssl_error(std::string_view context, ErrorKind kind = ErrorKind::none);

// True when the earliest queued error only says that no further PEM block follows.
bool at_end_of_pem();

// True when `pem` holds a PEM block of some kind of private key ("PRIVATE KEY", "EC PRIVATE
// KEY", "OPENSSH PRIVATE KEY", ...). A damaged PEM layer gives "<context>: <reason>"; checking
// this first gives a clear reason where a key decoder would only say that nothing it supports
// was found.
Result<bool> has_private_key_block(std::string_view pem, std::string_view context);

// A read-only memory BIO over `text`, which must outlive it.
Result<BioPtr> memory_reader(std::string_view text);

// Everything written so far into the memory BIO `bio`.
std::string memory_contents(BIO* bio);

}  // namespace qs::keys
