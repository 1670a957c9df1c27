// The name of every event the program logs. Webhooks and event commands select events by these
// names and the page labels them by name, so they are part of the configuration format.
#pragma once

#include <string_view>

namespace qs::log::events {

// Start-up and the service manager.
inline constexpr std::string_view kStartFailed = "start_failed";
inline constexpr std::string_view kServerFailed = "server_failed";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kConfigSaved = "config_saved";
inline constexpr std::string_view kLogNotSaved = "log_not_saved";
inline constexpr std::string_view kApiTokenCreated = "api_token_created";
inline constexpr std::string_view kApiTokenRevoked = "api_token_revoked";
inline constexpr std::string_view kApiTokenSaveFailed = "api_token_save_failed";
inline constexpr std::string_view kStopping = "stopping";

// File servers.
inline constexpr std::string_view kListening = "listening";
inline constexpr std::string_view kDisconnectForced = "disconnect_forced";
inline constexpr std::string_view kConnect = "connect";
inline constexpr std::string_view kDisconnect = "disconnect";
inline constexpr std::string_view kLoginFailed = "login_failed";
inline constexpr std::string_view kLogin = "login";
inline constexpr std::string_view kHomeUnavailable = "home_unavailable";
inline constexpr std::string_view kIdleTimeout = "idle_timeout";
inline constexpr std::string_view kKeepaliveTimeout = "keepalive_timeout";

// File access, always with the session's proto, remote and user.
inline constexpr std::string_view kUpload = "upload";
inline constexpr std::string_view kDownload = "download";
inline constexpr std::string_view kUploadFailed = "upload_failed";
inline constexpr std::string_view kDownloadFailed = "download_failed";
inline constexpr std::string_view kMkdir = "mkdir";
inline constexpr std::string_view kDelete = "delete";
inline constexpr std::string_view kRename = "rename";
inline constexpr std::string_view kDenied = "denied";

// Connection guard.
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kUnblocked = "unblocked";

// Notifications. Webhooks never receive events beginning with kHookPrefix, and event commands
// are never started by events beginning with kCommandPrefix, so these reports cannot feed
// themselves.
inline constexpr std::string_view kHookFailed = "hook_failed";
inline constexpr std::string_view kHookDropped = "hook_dropped";
inline constexpr std::string_view kCommandDone = "command_done";
inline constexpr std::string_view kCommandFailed = "command_failed";
inline constexpr std::string_view kCommandDropped = "command_dropped";
inline constexpr std::string_view kHookPrefix = "hook_";
inline constexpr std::string_view kCommandPrefix = "command_";

// Administration.
inline constexpr std::string_view kAdminLogin = "admin_login";
inline constexpr std::string_view kAdminLoginFailed = "admin_login_failed";
inline constexpr std::string_view kApiTokenUsed = "api_token_used";
inline constexpr std::string_view kApiTokenFailed = "api_token_failed";

}  // namespace qs::log::events
