// Fuzz target for the microVM backend's reply readers: the VMM's HTTP reply
// (progress and decoding must agree, the body never exceeds what arrived), its
// vm.info body, and the guest agent's exec reply.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sandbox/vmm_api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto progress = daemon_sandbox::http_reply_progress(bytes);
  auto reply = daemon_sandbox::decode_http_response(bytes);
  if (reply) {
    if (progress == daemon_sandbox::ReplyProgress::BadHeader) std::abort();
    if (reply->body.size() > bytes.size()) std::abort();
  }
  (void)daemon_sandbox::decode_vm_info(bytes);
  auto exec = daemon_sandbox::decode_exec_reply(bytes);
  if (exec && exec->timed_out) std::abort();
  return 0;
}
