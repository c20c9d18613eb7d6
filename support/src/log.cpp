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
#include "support/quote.hpp"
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

// Appends `text` with every character that the quoted form escapes written in
// its notation (\n \r \t \0, else \u{hex}): controls that would end the line or
// drive a terminal, and the invisible and bidirectional formatting characters
// that would make the line read otherwise than it is. Bytes that are not UTF-8
// show as U+FFFD. Text from outside (a channel name from the relay, a
// workload's error text) can so never end the line, start a forged one, or
// hide in it. Backslashes stay as they are: a quoted value already carries its
// own escapes, and the pass leaves such a value unchanged.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain printable ASCII, the common case, is copied in runs.
    std::size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= 0x7F) break;
      ++run;
    }
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    std::size_t pos = i;
    const char32_t cp = decode_utf8(text, pos);
    if (is_escaped_in_quoted_form(cp))
      append_escape(out, cp);
    else
      out.append(text.substr(i, len));
    i += len;
  }
}

// A message or value, cut to its bound: one event never grows with what a peer
// sent.
void append_value(std::string& out, std::string_view text) {
  const std::string_view head = bounded_head(text);
  append_escaped(out, head);
  if (head.size() < text.size()) append_cut_marker(out, text.size());
}

// Whether `text` shown bare would read as something else than one value: white
// space (any Unicode White_Space shown raw, as readers that split on white
// space take it) ends the field, "=" starts a new one, a double quote opens a
// quoted one.
bool needs_quotes(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '=' || c == '"') return true;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (utf8_sequence_length(text, i) == 0) {
      ++i;
      continue;
    }
    // White space the escape shows as \u{...} (line separators) splits nothing.
    const char32_t cp = decode_utf8(text, i);
    if (is_unicode_white_space(cp) && !is_escaped_in_quoted_form(cp)) return true;
  }
  return false;
}

// A field's value, bounded as every value is. A value that needs it is shown in
// the quoted form, which escapes `"` and `\` as well, so it cannot be broken out
// of; a cut value always is, as the marker holds a space.
void append_field_value(std::string& out, const Field& field) {
  const std::string_view text = field.value;
  const std::string_view head = bounded_head(text);
  if (field.already_quoted) {
    append_escaped(out, head);
    if (head.size() < text.size()) {
      // The marker and a closing quote keep the cut value one quoted value.
      append_cut_marker(out, text.size());
      out += '"';
    }
    return;
  }
  if (head.size() == text.size() && !needs_quotes(text)) {
    append_escaped(out, text);
    return;
  }
  std::string shown(head);
  if (head.size() < text.size()) append_cut_marker(shown, text.size());
  append_quoted(out, shown);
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
  append_escaped(out, target);
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  // Every piece of an event passes through the one escape, so an event is
  // always exactly one line whatever its values hold.
  append_value(out, message);
  for (const auto& f : fields) {
    out += ' ';
    if (colour) out += kItalic;
    append_escaped(out, f.name);
    if (colour) out += kReset;
    out += '=';
    append_field_value(out, f);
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
