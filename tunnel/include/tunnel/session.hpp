// TunnelSession: what a successful relay connection hands back. The caller
// owns it; the connection itself (socket, TLS, WebSocket) belongs to the
// multiplexer's driver, reached only through `mux`.
#pragma once

#include "tunnel/mux.hpp"
#include "wsproto/handshake.hpp"

namespace tunnel {

struct TunnelSession {
  Mux mux;
  // The relay's assignment; its daemon id is always the one connected with.
  wsproto::Assigned assigned;
};

}  // namespace tunnel
