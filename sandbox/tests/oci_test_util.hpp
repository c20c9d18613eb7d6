// Helpers of the OCI backend tests: run one backend operation to completion on a
// private io_context, and a workspace spec whose entrypoint is a shell loop.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "sandbox/sandbox.hpp"

namespace oci_test {

template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T r) {
    failure = e;
    if (!e) result.emplace(std::move(r));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline daemon_sandbox::WorkspaceSpec spec_for(const char* uuid) {
  daemon_sandbox::WorkspaceSpec spec;
  spec.id = *wsproto::Uuid::parse(uuid);
  spec.entrypoint = {"/bin/sh", "-c", "trap 'exit 0' TERM; while :; do sleep 0.05; done"};
  spec.env = {{"PORT", "8080"}};
  return spec;
}

}  // namespace oci_test
