// The SSH host key: read from its file, or made once for the default file.
#include <libssh/callbacks.h>
#include <openssl/crypto.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/file.h"
#include "keys/keys.h"
#include "keys/ossl.h"

namespace qs::keys {
namespace {

namespace fs = std::filesystem;

// Far above any SSH private key; keeps a wrong path from reading a huge file into memory.
constexpr size_t kMaxKeyFileBytes = 1 << 20;

constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";
// ssh-keygen's line length for this format.
constexpr size_t kOpenSshLineLength = 70;

// Clears a copy of secret bytes before its memory is given back.
class Wiped {
 public:
  explicit Wiped(std::string& text) : text_(text) {}
  ~Wiped() { OPENSSL_cleanse(text_.data(), text_.size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  std::string& text_;
};

// libssh explains a failure only through its log, at warning level, with the function's name in
// front. While alive, this collects those messages on the current thread (libssh's log settings
// are per thread) and restores the previous settings at the end.
class LibsshReasons {
 public:
  LibsshReasons()
      : old_callback_(ssh_get_log_callback()), old_level_(ssh_get_log_level()), old_sink_(sink_) {
    sink_ = &messages_;
    ssh_set_log_callback(&LibsshReasons::collect);
    ssh_set_log_level(SSH_LOG_WARN);
  }
  ~LibsshReasons() {
    ssh_set_log_level(old_level_);
    ssh_set_log_callback(old_callback_);
    sink_ = old_sink_;
  }
  LibsshReasons(const LibsshReasons&) = delete;
  LibsshReasons& operator=(const LibsshReasons&) = delete;

  // The first message, which names the cause rather than its consequences, or `fallback`.
  std::string first(std::string_view fallback) const {
    return messages_.empty() ? std::string(fallback) : messages_.front();
  }

 private:
  static void collect(int priority, const char* function, const char* message, void*) {
    if (sink_ == nullptr || priority > SSH_LOG_WARN || message == nullptr) return;
    std::string_view text(message);
    if (function != nullptr) {
      const std::string prefix = std::string(function) + ": ";
      if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    }
    std::string reason(text);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    sink_->push_back(std::move(reason));
  }

  static thread_local std::vector<std::string>* sink_;
  std::vector<std::string> messages_;
  ssh_logging_callback old_callback_;
  int old_level_;
  std::vector<std::string>* old_sink_;
};

thread_local std::vector<std::string>* LibsshReasons::sink_ = nullptr;

// A server cannot ask anyone for a passphrase; refusing here also keeps OpenSSL from prompting
// on a terminal.
int refuse_passphrase(const char*, char*, size_t, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return SSH_ERROR;
}

Result<SshKey> parse_host_key(const std::string& text, const fs::path& path) {
  if (!TRY(has_private_key_block(text, path.string()))) {
    return fail(path.string() + ": no private key found", ErrorKind::invalid);
  }
  // libssh recognises its own format only at the very start of the text.
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  LibsshReasons reasons;
  bool asked = false;
  ssh_key raw = nullptr;
  const int rc =
      ssh_pki_import_privkey_base64(text.c_str() + start, nullptr, refuse_passphrase, &asked, &raw);
  SshKey key(raw);
  if (rc == SSH_OK && key) return key;
  const std::string reason =
      asked ? "the private key is protected by a passphrase" : reasons.first("unknown error");
  return fail(path.string() + ": " + reason, ErrorKind::invalid);
}

// libssh writes the key's base64 on one line; wrapping it as ssh-keygen does gives a file that
// every reader of the format expects.
Result<std::string> wrap_openssh_pem(std::string_view exported) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  std::string_view body = trim(exported);
  if (!body.starts_with(kOpenSshBegin) || !body.ends_with(kOpenSshEnd)) {
    return fail("libssh did not export the key in the OpenSSH private-key format");
  }
  body.remove_prefix(kOpenSshBegin.size());
  body.remove_suffix(kOpenSshEnd.size());
  // Reserved up front so that no reallocation leaves a stray copy of the secret behind.
  std::string base64;
  base64.reserve(body.size());
  for (const char c : body) {
    if (!std::isspace(static_cast<unsigned char>(c))) base64.push_back(c);
  }
  Wiped wiped(base64);
  std::string pem;
  pem.reserve(exported.size() + base64.size() / kOpenSshLineLength + 2);
  pem.append(kOpenSshBegin).push_back('\n');
  for (size_t at = 0; at < base64.size(); at += kOpenSshLineLength) {
    pem.append(base64, at, kOpenSshLineLength).push_back('\n');
  }
  pem.append(kOpenSshEnd).push_back('\n');
  return pem;
}

Result<std::string> export_openssh(ssh_key key) {
  LibsshReasons reasons;
  char* exported = nullptr;
  if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &exported) != SSH_OK ||
      exported == nullptr) {
    return fail("encoding the host key: " + reasons.first("libssh gave no reason"));
  }
  std::string text(exported);
  OPENSSL_cleanse(exported, text.size());
  ssh_string_free_char(exported);
  Wiped wiped(text);
  return wrap_openssh_pem(text);
}

Result<SshKey> create_host_key(const fs::path& path) {
  SshKey key;
  {
    LibsshReasons reasons;
    ssh_key raw = nullptr;
    const int rc = ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw);
    key.reset(raw);
    if (rc != SSH_OK || !key) {
      return fail("generating an Ed25519 key: " + reasons.first("libssh gave no reason"));
    }
  }
  std::string pem = TRY(export_openssh(key.get()));
  Wiped wiped(pem);
  TRY(writePrivate(path, pem));
  return key;
}

}  // namespace

Result<SshKey> HostKey(const fs::path& data_dir, const fs::path& host_key_file) {
  const bool is_default = host_key_file.empty();
  const fs::path path = is_default ? data_dir / kHostKeyFile : host_key_file;
  Result<std::string> text = read_file(path, kMaxKeyFileBytes);
  if (!text) {
    if (is_default && is(text.error(), ErrorKind::not_exist)) return create_host_key(path);
    return fail(text.error());
  }
  Wiped wiped(*text);
  return parse_host_key(*text, path);
}

}  // namespace qs::keys
