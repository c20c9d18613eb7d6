// Structured logging: one line per event on standard output.
//
// Line: "<UTC time with microseconds>Z <LEVEL> <target>: <message> name=value ...",
// a value quoted where it would otherwise read as more than one field.
// The filter is read once from CORVIND_LOG by `init_from_env` (unset or bad: "info";
// set but empty: nothing is ever logged). Until a logger is installed no event
// passes, so library code may log freely in tests. Every thread may log; each line
// is formatted whole and written with one write under the output lock that command
// output shares (see output.hpp).
#pragma once

#include <concepts>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/quote.hpp"

namespace support::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// One named field of an event, its value already rendered as text. A value that
// holds white space, "=" or a double quote is shown in the quoted form, so that
// a reader of name=value pairs sees exactly the fields the call site wrote,
// whatever the value (a relay's channel name, a workload's error) holds. A value
// made with support::quoted() is shown as it stands.
struct Field {
  std::string_view name;
  std::string value;
  bool already_quoted = false;

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, support::QuotedText v) : name(n), value(std::move(v)), already_quoted(true) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Field(std::string_view n, T v) : name(n), value(std::to_string(v)) {}
};

// The parsed log filter. A directive is a level alone, or a target prefix
// optionally followed by "=" and a level; the most specific matching target decides.
class Filter {
 public:
  // The filter for the variable's value: nullopt (unset or not UTF-8) or any bad
  // directive gives "info"; an empty value gives a filter that passes nothing.
  static Filter from_env_value(std::optional<std::string_view> value);
  // nullopt when any directive fails to parse.
  static std::optional<Filter> parse(std::string_view spec);

  bool allows(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: applies to every target
    int max_level;       // -1: off; else the most verbose Level allowed
  };
  std::vector<Directive> directives_;
};

// Formats one line, ending in a line feed. `micros_since_epoch` nullopt renders
// "<unknown time>".
std::string format_line(std::optional<long long> micros_since_epoch, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour);

// Where formatted lines go; the default writes standard output.
using Sink = std::function<void(std::string_view line)>;

// Installs the process logger. Called once, before the dispatcher.
void install(Filter filter, bool colour, Sink sink = {});
// Reads CORVIND_LOG and NO_COLOR and installs the logger on standard output.
void init_from_env();
// Removes the logger (tests only).
void uninstall_for_tests();

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::Trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::Debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::Info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::Warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::Error, t, m, f);
}

}  // namespace support::log
