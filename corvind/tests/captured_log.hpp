// The process log captured for one test: every line at DEBUG and above,
// without its timestamp ("2026-01-01T00:00:00.000000Z "). Lines may arrive
// from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.hpp"

namespace corvind_test {

class CapturedLog {
 public:
  CapturedLog() {
    support::log::install(*support::log::Filter::parse("debug"), false, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line.substr(28));
    });
  }
  ~CapturedLog() { support::log::uninstall_for_tests(); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace corvind_test
