// A structured logger writing key=value text lines:
//   time=2026-12-15T13:11:25.5+01:00 level=WARN msg="merchant provider call" outcome=server_error
// Values that are empty or hold a space, '=', '"' or a control character are quoted with
// backslash escapes. Thread-safe: each line is written whole under a lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace tallyvet {

enum class LogLevel : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

std::string_view LogLevelName(LogLevel l);

// One attribute; its value is kept as text in the form it is logged.
struct LogAttr {
  std::string key;
  std::string value;

  LogAttr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  LogAttr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  LogAttr(std::string k, std::int64_t v) : key(std::move(k)), value(std::to_string(v)) {}
  LogAttr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  LogAttr(std::string k, Duration v);
};

class Logger {
 public:
  // Lines at `min` and above go to out. With timestamps off, the time attribute is left out
  // (tests compare whole lines).
  Logger(std::ostream& out, LogLevel min, bool timestamps = true);

  // A logger that writes nothing.
  static std::shared_ptr<Logger> Discard();
  // The process's default logger: standard error, level info.
  static std::shared_ptr<Logger> Default();

  bool Enabled(LogLevel l) const {
    return out_ != nullptr && static_cast<int>(l) >= static_cast<int>(min_);
  }
  void Log(LogLevel l, std::string_view msg, const std::vector<LogAttr>& attrs) const;
  void Debug(std::string_view msg, std::initializer_list<LogAttr> a = {}) const {
    Log(LogLevel::Debug, msg, a);
  }
  void Info(std::string_view msg, std::initializer_list<LogAttr> a = {}) const {
    Log(LogLevel::Info, msg, a);
  }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> a = {}) const {
    Log(LogLevel::Warn, msg, a);
  }
  void Error(std::string_view msg, std::initializer_list<LogAttr> a = {}) const {
    Log(LogLevel::Error, msg, a);
  }

 private:
  Logger() = default;
  std::ostream* out_ = nullptr;
  LogLevel min_ = LogLevel::Info;
  bool timestamps_ = true;
  mutable std::mutex mu_;
};

// Appends v to out, quoted when the key=value form needs it.
void AppendLogValue(std::string& out, std::string_view v);

}  // namespace tallyvet
