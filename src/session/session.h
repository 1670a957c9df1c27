// Connected clients of one listener: who signed in, what moved, and how to end the connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "vfs/perms.h"

namespace qs::session {

// The public view of a session, as the administration page shows it.
struct Info {
  std::string ID;
  int64_t Server = 0;  // index in the configuration's servers; the registry leaves it 0
  std::string Protocol;
  std::string Remote;
  std::string User;  // "" before sign-in
  Timestamp Since;
  int64_t BytesUp = 0;
  int64_t BytesDown = 0;
  int64_t Files = 0;

  // {"id","server","protocol","remote","user","since","bytes_up","bytes_down","files"}, every
  // key always present.
  void write_json(JsonWriter& w) const;
  std::string json() const;
};

// One connected client. The counters and the user are atomics, updated by the transfer threads
// without any lock; everything else is fixed when the session is made.
class Session final : public vfs::Meter {
 public:
  Session(std::string id, std::string protocol, std::string remote, Timestamp since,
          std::function<void()> close);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& ID() const { return id_; }
  // Records the signed-in account; the last call wins.
  void SetUser(std::string name);
  // The signed-in account, or "" before sign-in.
  std::string User() const;

  void Uploaded(int64_t bytes) override;
  void Downloaded(int64_t bytes) override;
  void FileDone() override;

  // A snapshot, Server 0. Each field is read atomically; the fields together may be a moment
  // apart.
  session::Info Info() const;

 private:
  friend class Registry;

  const std::string id_;
  const std::string protocol_;
  const std::string remote_;
  const Timestamp since_;
  const std::function<void()> close_;
  std::atomic<std::shared_ptr<const std::string>> user_;
  std::atomic<int64_t> up_{0};
  std::atomic<int64_t> down_{0};
  std::atomic<int64_t> files_{0};
};

// The live sessions of one listener. No operation fails. The lock guards only the table and is
// never held while a close function runs, so a close function may call Remove.
class Registry {
 public:
  using Clock = std::function<Timestamp()>;

  // `now` gives the start time of new sessions (local time); tests replace it.
  explicit Registry(std::string protocol, Clock now = Timestamp::now);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers a connection; `close` ends it and may be called more than once, from any thread.
  std::shared_ptr<Session> Add(std::string remote, std::function<void()> close);
  // Forgets `s`; nothing happens when it is not (or no longer) registered here.
  void Remove(const Session& s);
  size_t Len() const;
  // Every live session, oldest first; sessions of the same instant by ID.
  std::vector<Info> List() const;
  // Calls the close function of the live session `id` and answers true, or answers false. The
  // session stays registered until its server removes it.
  bool Disconnect(std::string_view id);
  // Calls every live session's close function once; the sessions stay registered.
  void CloseAll();

 private:
  const std::string protocol_;
  const Clock now_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> m_;
};

std::shared_ptr<Registry> NewRegistry(std::string protocol, Registry::Clock now = Timestamp::now);

}  // namespace qs::session
