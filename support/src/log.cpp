#include "support/log.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "support/os_error.hpp"
#include "support/output.hpp"
#include "support/text.hpp"

namespace support::log {
namespace {

constexpr int kOff = -1;

std::optional<int> parse_level(std::string_view text) {
  const std::string s = ascii_lower(text);
  auto eq = [&](std::string_view word) { return s == word; };
  if (eq("trace")) return static_cast<int>(Level::Trace);
  if (eq("debug")) return static_cast<int>(Level::Debug);
  if (eq("info")) return static_cast<int>(Level::Info);
  if (eq("warn")) return static_cast<int>(Level::Warn);
  if (eq("error")) return static_cast<int>(Level::Error);
  if (eq("off")) return kOff;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

struct Logger {
  Filter filter;
  bool colour;
  Sink sink;
};

// Replaced only by install/uninstall, which happen before any other thread logs.
std::atomic<Logger*> g_logger{nullptr};

constexpr std::string_view kLevelText[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kLevelColour[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                             "\x1b[31m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

void append_timestamp(std::string& out, std::optional<long long> micros) {
  if (!micros) {
    out += "<unknown time>";
    return;
  }
  long long secs = *micros / 1'000'000;
  long long frac = *micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) {
    out += "<unknown time>";
    return;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  out += buf;
}

void default_sink(std::string_view line) {
  if (auto written = write_stdout(line); !written) {
    std::string complaint = "log line could not be written: ";
    complaint += error_code_text(written.error());
    complaint += '\n';
    write_stderr(complaint);
  }
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  while (true) {
    auto comma = spec.find(',');
    std::string_view piece = spec.substr(0, comma);
    if (!piece.empty()) {
      Directive d;
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(piece)) {
          d.max_level = *lvl;
        } else if (valid_target(piece)) {
          d.target = piece;
          d.max_level = static_cast<int>(Level::Trace);
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = piece.substr(0, eq);
        auto lvl = parse_level(piece.substr(eq + 1));
        if (!lvl || !valid_target(target)) return std::nullopt;
        d.target = target;
        d.max_level = *lvl;
      }
      f.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  return f;
}

Filter Filter::from_env_value(std::optional<std::string_view> value) {
  if (value && !is_valid_utf8(*value)) value.reset();
  if (value) {
    if (value->empty()) return Filter{};
    if (auto f = parse(*value)) return std::move(*f);
  }
  return *parse("info");
}

bool Filter::allows(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // Later directives of equal specificity win.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  if (best == nullptr || best->max_level == kOff) return false;
  // Level order: Trace(0) is the most verbose; a directive allowing Info (2)
  // admits Info, Warn and Error.
  return static_cast<int>(level) >= best->max_level;
}

std::string format_line(std::optional<long long> micros, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields,
                        bool colour) {
  std::string out;
  out.reserve(64 + target.size() + message.size() + fields.size() * 24);
  const auto li = static_cast<std::size_t>(level);
  if (colour) out += kDim;
  append_timestamp(out, micros);
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += kLevelColour[li];
  out += kLevelText[li];
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += kDim;
  out += target;
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  out += message;
  for (const auto& f : fields) {
    out += ' ';
    if (colour) out += kItalic;
    out += f.name;
    if (colour) out += kReset;
    out += '=';
    out += f.value;
  }
  out += '\n';
  return out;
}

void install(Filter filter, bool colour, Sink sink) {
  if (!sink) sink = default_sink;
  // Loggers are never freed while the process runs: another thread may still be
  // using the previous one. They stay reachable from here.
  static std::mutex m;
  static std::vector<std::unique_ptr<Logger>> all;
  std::lock_guard lock(m);
  all.push_back(std::make_unique<Logger>(Logger{std::move(filter), colour, std::move(sink)}));
  g_logger.store(all.back().get(), std::memory_order_release);
}

void init_from_env() {
  std::optional<std::string_view> value;
  if (const char* v = std::getenv("CORVIND_LOG")) value = v;
  bool colour = true;
  if (const char* nc = std::getenv("NO_COLOR")) {
    std::string_view s = nc;
    if (!s.empty() && is_valid_utf8(s)) colour = false;
  }
  install(Filter::from_env_value(value), colour);
}

void uninstall_for_tests() { g_logger.store(nullptr, std::memory_order_release); }

bool enabled(Level level, std::string_view target) {
  const Logger* l = g_logger.load(std::memory_order_acquire);
  return l != nullptr && l->filter.allows(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  const Logger* l = g_logger.load(std::memory_order_acquire);
  if (l == nullptr || !l->filter.allows(level, target)) return;
  std::optional<long long> micros;
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) == 0)
    micros = static_cast<long long>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
  l->sink(format_line(micros, level, target, message, fields, l->colour));
}

}  // namespace support::log
