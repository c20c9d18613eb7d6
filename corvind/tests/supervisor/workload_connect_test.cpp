#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "data_stream_rig.hpp"

namespace {

using namespace data_stream_rig;
using namespace std::chrono_literals;

// Takes one stream's answer; the last one stops `io`.
asio::awaitable<void> read_answer(tunnel::MuxStream st, std::string* answer, std::size_t* answered, std::size_t all,
                                  asio::io_context* io) {
  auto reading = frames_until_close(&st);
  *answer = data_of(co_await std::move(reading));
  if (++*answered == all) io->stop();
}

// A listener that cannot take the connections yet (its accept queue is full
// and it accepts only once all of them are waiting) is reached all the same:
// the host connects again until the server's end of its connection is
// there, and every stream is relayed whole.
TEST(DataStreams, AListenerWithFullQueuesIsReachedOnceItAccepts) {
  Relayed r;
  tcp::acceptor slow(r.io);
  slow.open(tcp::v4());
  slow.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  slow.listen(1);
  r.table->insert(kBusy, WorkspaceEntry{.sandbox = {}, .port = slow.local_endpoint().port(),
                                        .listener_uid = static_cast<std::uint32_t>(::geteuid())});
  r.serve();
  constexpr std::size_t kStreams = 24;
  std::size_t answered = 0;
  std::vector<std::string> answers(kStreams);
  asio::co_spawn(r.io, [&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < kStreams; ++i) {
      const std::string ask = std::to_string(i);
      auto opening = open_relayed(&r.relay, kBusy, {wsproto::Frame{0, wsproto::FrameKind::Data, {ask.begin(), ask.end()}}});
      auto s = co_await std::move(opening);
      asio::co_spawn(r.io, read_answer(std::move(s), &answers[i], &answered, kStreams, &r.io), asio::detached);
    }
    // Every handler is connecting by now; only then does the workload accept.
    auto waiting = pause(200ms);
    co_await std::move(waiting);
    asio::co_spawn(r.io, answer_every_connection(&slow), asio::detached);
  }, asio::detached);
  r.io.run_for(60s);
  for (std::size_t i = 0; i < kStreams; ++i) EXPECT_EQ(answers[i], "re:" + std::to_string(i)) << i;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A relay that resets streams while their connects wait on a listener that
// never accepts holds no descriptor for them: each reset ends its connect at
// once (the kernel would retry the SYN for two minutes). A healthy workspace
// is still answered.
TEST(DataStreams, AResetDuringTheConnectEndsIt) {
  Relayed r;
  r.options.connect_bound = std::chrono::minutes(5);  // only the resets end them
  tcp::acceptor full(r.io);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  full.listen(0);
  r.table->insert(kBusy, WorkspaceEntry{.sandbox = {}, .port = full.local_endpoint().port(),
                                        .listener_uid = static_cast<std::uint32_t>(::geteuid())});
  auto polite = r.listen(kOther);
  asio::co_spawn(r.io, answer_every_connection(&polite), asio::detached);
  // Fill the accept queue, so later connects wait for SYN answers that never come.
  std::vector<tcp::socket> fillers;
  fillers.emplace_back(r.io);
  fillers.back().connect(full.local_endpoint());  // the one the queue takes
  for (int i = 0; i < 3; ++i) {  // these wait in the kernel: only started here
    fillers.emplace_back(r.io);
    fillers.back().open(tcp::v4());
    fillers.back().non_blocking(true);
    const auto to = full.local_endpoint();
    (void)::connect(fillers.back().native_handle(), to.data(), static_cast<socklen_t>(to.size()));
  }
  r.serve();
  constexpr std::size_t kStreams = 50;
  std::size_t before = 0, during = 0, after = 0;
  std::string answer;
  asio::co_spawn(r.io, [&]() -> asio::awaitable<void> {
    before = open_descriptors();
    std::vector<tunnel::MuxStream> streams;
    for (std::size_t i = 0; i < kStreams; ++i) {
      auto opening = open_relayed(&r.relay, kBusy, {});
      streams.push_back(co_await std::move(opening));
    }
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while ((during = open_descriptors()) < before + kStreams && std::chrono::steady_clock::now() < give_up) {
      auto waiting = pause(2ms);
      co_await std::move(waiting);
    }
    for (auto& s : streams) s.reset();
    while ((after = open_descriptors()) > before && std::chrono::steady_clock::now() < give_up) {
      auto waiting = pause(2ms);
      co_await std::move(waiting);
    }
    const std::string hello = "hello";
    auto asking = open_relayed(&r.relay, kOther, {wsproto::Frame{0, wsproto::FrameKind::Data, {hello.begin(), hello.end()}}});
    auto asked = co_await std::move(asking);
    auto reading = frames_until_close(&asked);
    answer = data_of(co_await std::move(reading));
    r.io.stop();
  }, asio::detached);
  r.io.run_for(60s);
  EXPECT_GE(during, before + kStreams) << "the connects never waited";
  EXPECT_LE(after, before);
  EXPECT_EQ(answer, "re:hello");
}

}  // namespace
