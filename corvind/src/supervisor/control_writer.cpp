/*
 * Serializes frame writes on one control stream's write half. AsyncMutex holds the lock as a value
 * sent into slot_, and unlock takes that value back out. ControlWriter::write takes the lock,
 * writes one frame through the tunnel stream helper, and releases the lock on every way out.
 * frame_sender wraps a shared writer as a SendFrame. send_workspace_opened encodes a
 * WorkspaceOpened acknowledgement and sends it, only logging any failure.
 */
#include "corvind/supervisor/control_writer.hpp"
#include "log_target.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/log.hpp"
#include "tunnel/stream.hpp"
#include "wsproto/control.hpp"

namespace corvind::supervisor {

namespace asio = boost::asio;

// The send completes once slot_ takes the value; a send that ends with an error, such as one
// cancelled while waiting, yields false and leaves no lock held.
asio::awaitable<bool> AsyncMutex::lock() {
  auto [ec] = co_await slot_.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Takes the held value back out of slot_ so a waiting lock's send can go through; the result of
// try_receive is ignored.
void AsyncMutex::unlock() { slot_.try_receive([](boost::system::error_code) {}); }

asio::awaitable<std::expected<void, std::string>> ControlWriter::write(wsproto::Frame frame) {
  // A failed lock returns before the Unlock guard exists, so nothing is released that was not
  // taken.
  if (!co_await mu_.lock()) co_return std::unexpected(std::string("cancelled"));
  // The guard releases the mutex on the error return and the success return alike, and during
  // unwinding if the write throws.
  struct Unlock {
    AsyncMutex& mu;
    ~Unlock() { mu.unlock(); }
  } unlock{mu_};
  auto writing = tunnel::stream::write_frame(half_, frame);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(written.error().message());
  co_return std::expected<void, std::string>{};
}

// The closure shares ownership of the writer, so the writer stays alive as long as any copy of the
// returned SendFrame does.
SendFrame frame_sender(std::shared_ptr<ControlWriter> writer) {
  return [writer = std::move(writer)](wsproto::Frame frame) { return writer->write(std::move(frame)); };
}

asio::awaitable<void> send_workspace_opened(ControlWriter* writer, wsproto::Uuid workspace, bool ok,
                                            std::optional<std::string> reason) {
  wsproto::WorkspaceOpened ack{.workspace = workspace, .ok = ok, .reason = std::move(reason)};
  auto frame = wsproto::encode_control_message(wsproto::ControlMessage(std::move(ack)));
  // Neither an encode failure nor a send failure reaches the caller; both are only logged.
  if (!frame) {
    support::log::warn(kTarget, "encode WorkspaceOpened ack failed",
                       {{"workspace", workspace.to_string()}, {"error", frame.error().message()}});
    co_return;
  }
  auto writing = writer->write(std::move(*frame));
  auto sent = co_await std::move(writing);
  if (!sent) {
    support::log::warn(kTarget, "send WorkspaceOpened ack failed",
                       {{"workspace", workspace.to_string()}, {"error", sent.error()}});
  }
}

}  // namespace corvind::supervisor
