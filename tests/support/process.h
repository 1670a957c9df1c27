// Running the built programs from tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qs::testing {

// The path of a program built in this build tree, e.g. built_program("quaystoned").
std::filesystem::path built_program(const std::string& name);

// A child process with its standard output and error going to files. Killed and reaped at the
// end if still running.
class Child {
 public:
  // `env` entries replace (or, mapped to nothing, remove) variables of this process's own
  // environment.
  Child(const std::vector<std::string>& argv,
        const std::map<std::string, std::optional<std::string>>& env,
        const std::filesystem::path& output_dir);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status, or -signal when it was killed by one; nothing if it is still running after
  // `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path out_path_, err_path_;
};

// Polls `condition` until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qs::testing
