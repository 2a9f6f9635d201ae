/*
 * Builds log lines as text and writes them to the logger's stream in one piece. Log drops lines
 * below the minimum level, joins time, level, message and attributes in that order, and passes the
 * message and the attribute values through AppendLogValue, which turns to Quote when a bare value
 * would be ambiguous. The lock covers only the write and flush, so threads format their lines in
 * parallel.
 */
#include "base/log.h"

#include <iostream>

#include "base/duration.h"
#include "base/quote.h"
#include "base/time.h"

namespace tallyvet {

std::string_view LogLevelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

LogAttr::LogAttr(std::string k, Duration v) : key(std::move(k)), value(FormatDuration(v)) {}

Logger::Logger(std::ostream& out, LogLevel min, bool timestamps)
    : out_(&out), min_(min), timestamps_(timestamps) {}

// The default constructor leaves out_ null, so Enabled is false at every level. It is private,
// which is why make_shared cannot be used here.
std::shared_ptr<Logger> Logger::Discard() { return std::shared_ptr<Logger>(new Logger()); }

std::shared_ptr<Logger> Logger::Default() {
  static const std::shared_ptr<Logger> def = std::make_shared<Logger>(std::cerr, LogLevel::Info);
  return def;
}

void AppendLogValue(std::string& out, std::string_view v) {
  bool quote = v.empty();
  for (unsigned char c : v) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) {
      quote = true;
      break;
    }
  }
  if (!quote) {
    out += v;
    return;
  }
  out += Quote(v);
}

void Logger::Log(LogLevel l, std::string_view msg, const std::vector<LogAttr>& attrs) const {
  if (!Enabled(l)) return;
  std::string line;
  line.reserve(128);
  if (timestamps_) {
    line += "time=";
    line += FormatRFC3339Nano(Time::Now());
    line += ' ';
  }
  line += "level=";
  line += LogLevelName(l);
  line += " msg=";
  AppendLogValue(line, msg);
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    AppendLogValue(line, a.value);
  }
  line += '\n';
  std::lock_guard lock(mu_);
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->flush();
}

}  // namespace tallyvet
