// A scripted HTTP/1.1 receiver on 127.0.0.1 for the webhook tests: it records every request
// exactly as the bytes arrived and answers from a script, one connection at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qs::hooks::testing {

struct Answer {
  int status = 200;
  std::string location;  // sent as Location when not empty
  bool hold = false;     // answer only after release(); never when not released
};

inline Answer reply(int status) {
  Answer a;
  a.status = status;
  return a;
}
inline Answer held(int status) {
  Answer a = reply(status);
  a.hold = true;
  return a;
}
inline Answer redirect(std::string location) {
  Answer a = reply(302);
  a.location = std::move(location);
  return a;
}

struct Request {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // the bytes received
};

class Receiver {
 public:
  // Request n gets script[n]; the last answer repeats.
  explicit Receiver(std::vector<Answer> script) : script_(std::move(script)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listen_fd_, 16);
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }

  ~Receiver() {
    stopping_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
    thread_.join();
    close(listen_fd_);
    close(wake_fd_);
  }

  std::string url(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }

  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Requests whose client went away while the answer was held.
  int abandoned() const { return abandoned_; }

  // Lets held answers go.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
  }

 private:
  // Waits until `fd` is readable; false when the receiver stops first.
  bool wait_readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  void serve() {
    while (wait_readable(listen_fd_)) {
      const int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      pending_.clear();
      while (handle(conn)) {
      }
      close(conn);
    }
  }

  // One request on `conn`; false when the connection is over.
  bool handle(int conn) {
    std::string data = pending_;
    pending_.clear();
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(conn, data)) return false;
    }
    Request req;
    std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    while (line_end != std::string::npos) {
      const size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string line =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers[name] = value;
    }
    const size_t length =
        req.headers.contains("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    std::string rest = data.substr(head_end + 4);
    while (rest.size() < length) {
      if (!read_more(conn, rest)) return false;
    }
    req.body = rest.substr(0, length);
    pending_ = rest.substr(length);

    Answer answer;
    {
      std::lock_guard lock(mu_);
      answer = script_[std::min(requests_.size(), script_.size() - 1)];
      requests_.push_back(req);
    }
    if (answer.hold && !hold(conn)) return false;
    std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n";
    if (!answer.location.empty()) reply += "Location: " + answer.location + "\r\n";
    reply += "Content-Length: 2\r\n\r\nok";
    return send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(reply.size());
  }

  // Waits for release(); false when the client leaves or the receiver stops first.
  bool hold(int conn) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (released_) return true;
      }
      pollfd fds[2] = {{conn, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      poll(fds, 2, 10);
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) {
        char c;
        if (recv(conn, &c, 1, MSG_PEEK) <= 0) {
          ++abandoned_;
          return false;
        }
      }
    }
  }

  bool read_more(int conn, std::string& data) {
    if (!wait_readable(conn)) return false;
    char buf[4096];
    const ssize_t n = recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    return true;
  }

  const std::vector<Answer> script_;
  int listen_fd_ = -1, wake_fd_ = -1, port_ = 0;
  std::string pending_;  // bytes of the next request already read
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  bool released_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> abandoned_{0};
  std::thread thread_;
};

}  // namespace qs::hooks::testing
