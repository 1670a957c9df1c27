// The SFTP server's SSH host key and the FTPS server's TLS certificate: from the files an
// administrator names, or from default files in the data folder, made on first use so that a
// fresh installation serves SFTP and FTPS without preparation.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qs::keys {

// Names of the default files in the data folder.
inline constexpr std::string_view kHostKeyFile = "sftp-host-key";
inline constexpr std::string_view kCertFile = "ftps-cert.pem";
inline constexpr std::string_view kKeyFile = "ftps-key.pem";

struct SshKeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
// An owned libssh private key, ready for SSH_BIND_OPTIONS_IMPORT_KEY.
using SshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;

// A certificate chain and its private key as PEM texts.
struct PemPair {
  std::string cert_pem;  // one or more CERTIFICATE blocks, the server's own first
  std::string key_pem;
};
// A pair from Certificate: every certificate and the key parse, and the key belongs to the first
// certificate.
using CertificatePair = PemPair;

// The SSH host key: `host_key_file` when set, else data_dir/"sftp-host-key". Only the default
// file is created when it is missing (a new Ed25519 key, OpenSSH format, unencrypted, empty
// comment, mode 0600); a configured file that is missing stays missing and its read error is
// returned. A file that does not parse gives "<path>: <reason>" and is left as it is.
Result<SshKey> HostKey(const std::filesystem::path& data_dir,
                       const std::filesystem::path& host_key_file);

// The FTPS certificate and key. A configured pair (`cert_file` set; `key_file` is set with it)
// is loaded as it is and never created. Otherwise the data folder's "ftps-cert.pem" and
// "ftps-key.pem" are used, even after the certificate has expired; when either of them is
// missing both are replaced by a new self-signed pair. A damaged file or a key that does not
// match is an error, and nothing is overwritten.
Result<CertificatePair> Certificate(const std::filesystem::path& data_dir,
                                    const std::filesystem::path& cert_file,
                                    const std::filesystem::path& key_file);

// A new ECDSA P-256 key (PKCS#8 PEM) and a certificate for it signed by itself, valid from an
// hour before `now` until five calendar years after it, for "localhost", this machine's host
// name, 127.0.0.1 and ::1, for server authentication only.
Result<PemPair> selfSigned(std::chrono::system_clock::time_point now);
Result<PemPair> selfSigned();

// Writes secret bytes to `path` with mode 0600, replacing what is there; the folder and any
// missing parents are made with mode 0700.
Status writePrivate(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qs::keys
