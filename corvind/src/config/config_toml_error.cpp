/*
 * Turns the text of a TOML reader error into a Failure positioned in a Document.
 * parse_reader_error splits that text into a headline and a list of locations, each read from an
 * excerpt line followed by its marker line. reader_failure converts a location into a byte offset
 * with Document::offset_of. For a duplicate definition it matches that offset against
 * config_scan's recorded pairs and headers, so it can point at the key itself and name its table.
 * Otherwise it points at the first location and joins its comment to the headline.
 */
#include "config_toml_error.hpp"

#include <cctype>
#include <charconv>
#include <optional>

namespace corvind::config_toml {

namespace {

std::string_view skip_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// "[error] toml::parse_thing: what" -> "what".
std::string headline_of(std::string_view line) {
  if (!line.starts_with("[error]")) return std::string(line);
  // 7 is the length of "[error]".
  line = skip_spaces(line.substr(7));
  if (line.starts_with("toml::")) {
    // 6 is the length of "toml::". The function name after it runs over letters, digits and
    // underscores.
    std::size_t i = 6;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_')) ++i;
    line.remove_prefix(i);
    if (line.starts_with(":")) line.remove_prefix(1);
    line = skip_spaces(line);
  }
  return std::string(line);
}

// " 12 | text of the line" -> 12.
std::optional<std::size_t> excerpt_line_number(std::string_view line) {
  line = skip_spaces(line);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), n);
  if (ec != std::errc() || end == line.data()) return std::nullopt;
  // A number not followed by " | " is not an excerpt line.
  if (!std::string_view(end, line.data() + line.size() - end).starts_with(" | ")) return std::nullopt;
  return n;
}

// "   |     ^--- comment" or "   | ~~~~ comment".
std::optional<ReaderLocation> marker(std::string_view line, std::size_t line_number) {
  line = skip_spaces(line);
  if (!line.starts_with("| ")) return std::nullopt;
  line.remove_prefix(2);
  // indent counts the spaces after "| ", and adding one makes the column 1-based. For "|     ^---
  // here" the indent is 4, giving column 5, region 1 and comment "here".
  const std::size_t indent = line.size() - skip_spaces(line).size();
  line.remove_prefix(indent);
  std::size_t region;
  if (line.starts_with("^---")) {
    region = 1;
    line.remove_prefix(4);
  } else {
    region = 0;
    while (region < line.size() && line[region] == '~') ++region;
    // A line with neither "^---" nor "~" yields no location.
    if (region == 0) return std::nullopt;
    line.remove_prefix(region);
  }
  return ReaderLocation{line_number, indent + 1, region, std::string(skip_spaces(line))};
}

// The reader renders its errors as text only ("[error] toml::fn: what", then
// " N | line" and a marker line per location); take the pieces back out.
}  // namespace

ReaderError parse_reader_error(std::string_view what) {
  ReaderError err;
  std::optional<std::size_t> pending_line;
  bool first = true;
  while (!what.empty()) {
    const std::size_t nl = what.find('\n');
    const std::string_view line = what.substr(0, nl);
    what.remove_prefix(nl == std::string_view::npos ? what.size() : nl + 1);
    if (first) {
      first = false;
      err.headline = headline_of(line);
      continue;
    }
    // Lines that are not excerpts are skipped while waiting for one. The line right after an
    // excerpt is always consumed as its marker, and the wait then starts again.
    if (!pending_line) {
      pending_line = excerpt_line_number(line);
      continue;
    }
    if (auto loc = marker(line, *pending_line)) err.locations.push_back(std::move(*loc));
    pending_line.reset();
  }
  return err;
}

// `value ("a.b") already exists.` and the like -> "a.b".
namespace {

std::optional<std::string> duplicate_name(std::string_view headline) {
  for (std::string_view kind : {"value (\"", "table (\"", "array of tables (\""}) {
    if (!headline.starts_with(kind)) continue;
    headline.remove_prefix(kind.size());
    // rfind takes the last occurrence, so a name that itself contains that text is still kept
    // whole.
    const std::size_t end = headline.rfind("\") already exists");
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(headline.substr(0, end));
  }
  return std::nullopt;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

std::string duplicate_message(const std::vector<std::string>& path) {
  if (path.empty()) return "duplicate key";
  std::string out = "duplicate key `" + path.back() + "` in ";
  if (path.size() == 1) return out + "document root";
  // Example: {"a","b","c"} gives "duplicate key `c` in table `a.b`".
  return out + "table `" + join(path, path.size() - 1) + "`";
}

}  // namespace

Failure reader_failure(const std::string& what, const Document& doc,
                       const config_scan::Result& scan) {
  ReaderError err = parse_reader_error(what);
  if (auto name = duplicate_name(err.headline); name && !err.locations.empty()) {
    // The later definition is the duplicate; point at its key.
    const auto& loc = err.locations.back();
    const std::size_t offset = doc.offset_of(loc.line, loc.column);
    // The caret spans the byte length of the key's last component as scanned. Headers are matched
    // by the offset of their opening bracket.
    for (const auto& kv : scan.pairs)
      if (kv.value_offset == offset && !kv.path.empty())
        return {kv.key_offset, kv.path.back().size(), duplicate_message(kv.path)};
    for (const auto& h : scan.headers)
      if (h.offset == offset && !h.path.empty())
        return {h.key_offset, h.path.back().size(), duplicate_message(h.path)};
    // Without a scanned match, the reader's quoted name is split on dots, so "a.b" becomes
    // {"a","b"}. The reader's own location and width are then used.
    std::vector<std::string> path;
    for (std::size_t dot; (dot = name->find('.')) != std::string::npos; name->erase(0, dot + 1))
      path.push_back(name->substr(0, dot));
    path.push_back(*name);
    return {offset, loc.region, duplicate_message(path)};
  }
  std::string message = err.headline;
  // npos marks a failure with no position. If the headline is empty, the reader's whole text
  // becomes the message.
  if (err.locations.empty()) return {std::string::npos, 0, message.empty() ? what : message};
  const auto& loc = err.locations.front();
  if (message.empty())
    message = loc.comment;
  else if (!loc.comment.empty() && loc.comment != "here")
    message += ": " + loc.comment;
  return {doc.offset_of(loc.line, loc.column), loc.region, message};
}

}  // namespace corvind::config_toml
