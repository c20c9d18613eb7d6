// The TOML library's errors in our terms. The library renders an error as text
// only ("[error] toml::parse_x: what", then for each place it points at an
// excerpt line " N | text" and a marker line "   |   ^--- comment" or
// "   | ~~~~ comment"); this takes that text apart and turns it into a Failure
// placed in our own frame, naming duplicate keys the way our messages do.
// The text format is the library's, not a documented interface: the tests of
// this adaptor pin it, so an upgrade that changes it fails them rather than
// users' error messages. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config_document.hpp"
#include "config_scan.hpp"

namespace corvind::config_toml {

struct ReaderLocation {
  std::size_t line;    // 1-based
  std::size_t column;  // 1-based, bytes
  std::size_t region;  // bytes
  std::string comment;
};

struct ReaderError {
  std::string headline;  // the "what", without "[error] toml::parse_x: "
  std::vector<ReaderLocation> locations;
};

// The pieces of one error text of the library.
ReaderError parse_reader_error(std::string_view what);

// The failure to report for the library's error text `what` about `doc`.
Failure reader_failure(const std::string& what, const Document& doc, const config_scan::Result& scan);

}  // namespace corvind::config_toml
