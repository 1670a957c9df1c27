// The filter between the engine's records and the activity log: the engine's chatter stays out,
// its warnings and errors come in under their own names, and its idle notice becomes the
// catalogue's idle_timeout.
#include "ftpd/engine/engine.h"
#include "ftpd/ftpd.h"
#include "log/events.h"

namespace qs::ftpd {

namespace {

class minLevel final : public log::Handler {
 public:
  minLevel(std::shared_ptr<log::Handler> inner, log::Level min)
      : inner_(std::move(inner)), min_(min) {}

  bool Enabled(log::Level level) const override {
    // Info stays enabled so that the idle notice can reach Handle.
    if (level == log::kInfo) return inner_->Enabled(log::kInfo);
    if (level < min_) return false;
    return inner_->Enabled(level);
  }

  Status Handle(const log::Record& record) override {
    if (record.level >= min_) return inner_->Handle(record);
    if (record.level == log::kInfo && record.message == engine::kIdleNotice) {
      log::Record renamed = record;
      renamed.message = std::string(log::events::kIdleTimeout);
      renamed.level = log::kInfo;
      return inner_->Handle(renamed);
    }
    return {};
  }

  std::shared_ptr<log::Handler> WithAttrs(const std::vector<log::Attr>& attrs) const override {
    return std::make_shared<minLevel>(inner_->WithAttrs(attrs), min_);
  }
  std::shared_ptr<log::Handler> WithGroup(std::string_view name) const override {
    return std::make_shared<minLevel>(inner_->WithGroup(name), min_);
  }

 private:
  const std::shared_ptr<log::Handler> inner_;
  const log::Level min_;
};

}  // namespace

std::shared_ptr<log::Handler> MinLevel(std::shared_ptr<log::Handler> inner, log::Level min) {
  return std::make_shared<minLevel>(std::move(inner), min);
}

}  // namespace qs::ftpd
