// A throwaway certificate authority and a server certificate for 127.0.0.1,
// made with the openssl command in a temporary directory, for benchmarks that
// measure TLS with a CA of their own.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/spawn.hpp"

namespace bench {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Pki {
  std::filesystem::path dir;
  std::string ca_pem;

  // mkdtemp fills in the six X's in place, so afterwards tmpl holds the name of the directory it
  // created.
  Pki() {
    char tmpl[] = "/tmp/corvind-bench-pki-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    // Each openssl step runs with dir as its working directory, so the relative file names below
    // land there; a spawn failure or a nonzero exit throws.
    auto run = [&](std::vector<std::string> argv) {
      support::SpawnOptions o;
      o.argv = std::move(argv);
      o.cwd = dir.string();
      auto st = support::run_and_wait(o);
      if (!st || !st->success()) throw std::runtime_error("openssl failed");
    };
    // Self-signed P-256 CA certificate with an unencrypted key (-nodes), valid for two days.
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         "ca.key", "-out", "ca.pem", "-subj", "/CN=bench-ca", "-days", "2"});
    // Extension file read by the signing step, giving the server certificate its IP subject
    // alternative name.
    std::ofstream(dir / "ext") << "subjectAltName=IP:127.0.0.1\n";
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
         "-out", "server.csr", "-subj", "/CN=bench"});
    // -CAcreateserial writes a serial file beside ca.pem in the same directory.
    run({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "server.pem", "-days", "2", "-extfile", "ext"});
    ca_pem = read_text(dir / "ca.pem");
  }
  // Removes the directory and every generated file in it; copying is deleted so only one owner
  // removes it.
  ~Pki() { std::filesystem::remove_all(dir); }
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  // These return file paths rather than contents, unlike ca_pem.
  std::string cert() const { return (dir / "server.pem").string(); }
  std::string key() const { return (dir / "server.key").string(); }
};

}  // namespace bench
