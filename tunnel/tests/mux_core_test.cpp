// The multiplexer's protocol core, driven by scripts: each step feeds the
// peer's frames (whole, and again one byte at a time), lets time pass, makes
// one user call, and compares the frames we send and the events out.
#include "mux_core.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace tunnel::mux;
using std::chrono::seconds;

struct Frame {
  std::uint8_t type;
  std::uint16_t flags;
  std::uint32_t id;
  std::uint32_t length;
  std::uint8_t version = kProtoVersion;
};

Frame syn(std::uint32_t id) { return {kTypeWindowUpdate, kFlagSyn, id, 0}; }
Frame ack(std::uint32_t id) { return {kTypeWindowUpdate, kFlagAck, id, 0}; }
Frame fin(std::uint32_t id) { return {kTypeWindowUpdate, kFlagFin, id, 0}; }
Frame rst(std::uint32_t id) { return {kTypeWindowUpdate, kFlagRst, id, 0}; }
Frame update(std::uint32_t id, std::uint32_t n) { return {kTypeWindowUpdate, 0, id, n}; }
Frame data(std::uint32_t id, std::uint32_t n, std::uint16_t flags = 0) { return {kTypeData, flags, id, n}; }

// The ping the host's goodbye sends before its GoAway, as the output shows it.
constexpr const char* kProbe = "ping SYN 0 1818583414";
constexpr std::uint32_t kProbeValue = 1818583414;

std::vector<std::uint8_t> encode(const std::vector<Frame>& frames) {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames) {
    append_header(out, f.type, f.flags, f.id, f.length);
    out[out.size() - kHeaderSize] = f.version;
    if (f.type == kTypeData) out.insert(out.end(), f.length, static_cast<std::uint8_t>(f.id));
  }
  return out;
}

// Frames as "type flags stream length", e.g. "upd SYN 1 0".
std::vector<std::string> render(std::span<const std::uint8_t> bytes) {
  static const char* const kTypes[] = {"data", "upd", "ping", "goaway"};
  std::vector<std::string> out;
  while (bytes.size() >= kHeaderSize) {
    FrameHeader h = parse_header(bytes.data());
    std::string flags;
    for (auto [bit, name] : {std::pair{kFlagSyn, "SYN"}, {kFlagAck, "ACK"}, {kFlagFin, "FIN"}, {kFlagRst, "RST"}})
      if (h.flags & bit) flags += flags.empty() ? name : std::string("|") + name;
    out.push_back(std::string(h.type < 4 ? kTypes[h.type] : "?") + " " + (flags.empty() ? "-" : flags) + " " +
                  std::to_string(h.stream) + " " + std::to_string(h.length));
    bytes = bytes.subspan(kHeaderSize + (h.type == kTypeData ? h.length : 0));
  }
  return out;
}

const char* name(Status st) {
  switch (st) {
    case Status::Ok: return "ok";
    case Status::Pending: return "pending";
    case Status::InProgress: return "in-progress";
    case Status::Eof: return "eof";
    case Status::Reset: return "reset";
    case Status::Aborted: return "aborted";
    case Status::BrokenPipe: return "broken-pipe";
    case Status::ShutDown: return "shut-down";
    case Status::NotConnected: return "not-connected";
  }
  return "?";
}

std::string render(const OpResult& r) {
  return std::string(name(r.status)) + (r.status == Status::Ok ? " " + std::to_string(r.n) : "");
}

// One connection's core and the streams its user holds, by id.
class Script {
 public:
  explicit Script(bool client, bool bytewise) : bytewise_(bytewise), core_(client, seconds(300)) {
    core_.add_handle();
  }

  Core& core() { return core_; }
  Clock::time_point now() const { return now_; }

  void feed(const std::vector<Frame>& frames) { feed_bytes(encode(frames)); }
  // Raw input, e.g. a frame cut anywhere.
  void feed_bytes(const std::vector<std::uint8_t>& bytes) {
    std::size_t used = 0;
    if (bytewise_) {
      while (used < bytes.size() && core_.feed(std::span(bytes).subspan(used, 1), now_) == 1) ++used;
    } else {
      used = core_.feed(bytes, now_);
    }
    pending_input_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
    core_.finish_filling();
  }
  // What a paused feed left, fed again (after the output was taken).
  std::size_t feed_rest() {
    std::size_t n = core_.feed(pending_input_, now_);
    pending_input_.erase(pending_input_.begin(), pending_input_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  std::size_t unfed() const { return pending_input_.size(); }

  void advance(Clock::duration d) {
    now_ += d;
    if (auto when = core_.next_deadline(); when && *when <= now_) core_.on_timer(now_);
  }

  std::string open(bool own = false) {
    auto s = core_.open(own);
    if (!s) return std::string(s.error());
    streams_[(*s)->id] = *s;
    return "opened " + std::to_string((*s)->id);
  }
  std::string accept() {
    auto [s, st] = core_.accept();
    if (s) streams_[s->id] = s;
    return s ? "accepted " + std::to_string(s->id) : name(st);
  }
  std::string read(std::uint32_t id, std::size_t n) {
    auto& buf = read_bufs_[id];
    buf.assign(n, 0);
    return render(core_.read(at(id), buf));
  }
  std::string write(std::uint32_t id, std::size_t n) {
    auto& buf = write_bufs_[id];
    buf.assign(n, 0x5a);
    return render(core_.write(at(id), buf, now_));
  }
  std::string shutdown(std::uint32_t id) { return name(core_.shutdown(at(id))); }
  std::string wait_gone(std::uint32_t id) { return render(core_.wait_gone(at(id))); }
  void reset(std::uint32_t id) { core_.reset(at(id)); }
  void drop(std::uint32_t id) {
    core_.dropped(at(id), now_);
    streams_.erase(id);
  }

  std::vector<std::string> out() {
    std::vector<std::uint8_t> bytes;
    core_.take_output(bytes, now_);
    return render(bytes);
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& e : core_.events()) {
      switch (e.kind) {
        case Event::Kind::Read: out.push_back("read " + std::to_string(e.stream->id) + " " + render(e.result)); break;
        case Event::Kind::Write: out.push_back("write " + std::to_string(e.stream->id) + " " + render(e.result)); break;
        case Event::Kind::Gone: out.push_back("gone " + std::to_string(e.stream->id) + " " + render(e.result)); break;
        case Event::Kind::Accepted:
          if (e.accepted) streams_[e.accepted->id] = e.accepted;
          out.push_back(e.accepted ? "accepted " + std::to_string(e.accepted->id) : std::string(name(e.result.status)));
          break;
        case Event::Kind::GoAway: out.push_back("goaway"); break;
        case Event::Kind::Refused: out.push_back(e.result.n == 1 ? "refused, first of a burst" : "refused"); break;
      }
    }
    core_.events().clear();
    return out;
  }

  Stream& at(std::uint32_t id) {
    EXPECT_TRUE(streams_.contains(id)) << "no stream " << id;
    return *streams_[id];
  }

 private:
  bool bytewise_;
  Core core_;
  Clock::time_point now_{seconds(1000)};
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> read_bufs_, write_bufs_;
  std::vector<std::uint8_t> pending_input_;
};

// One row: the peer's frames in, time passed, a user call (its result
// rendered), then the frames out and the events.
struct Step {
  std::vector<Frame> in;
  Clock::duration advance{};
  std::function<std::string(Script&)> call;
  std::string result;
  std::vector<std::string> out;
  std::vector<std::string> events;
};

void play(bool client, const std::vector<Step>& steps, std::string_view end_reason = "") {
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "fed one byte at a time" : "fed whole");
    Script s(client, bytewise);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = steps[i];
      if (step.advance != Clock::duration{}) s.advance(step.advance);
      if (!step.in.empty()) s.feed(step.in);
      if (step.call) {
        EXPECT_EQ(step.call(s), step.result);
      }
      EXPECT_EQ(s.out(), step.out);
      EXPECT_EQ(s.events(), step.events);
    }
    EXPECT_EQ(s.core().end_reason(), end_reason);
  }
}

using Out = std::vector<std::string>;

// Results of several calls, made in order (the elements of a braced list are).
std::string join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

Out operator+(Out a, const Out& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(MuxCore, OpenAcceptAndAcknowledge) {
  play(true, {
    {.call = [](Script& s) { return s.open(); }, .result = "opened 1", .out = {"upd SYN 1 0"}},
    {.in = {ack(1)}, .call = [](Script& s) { return s.write(1, 5); }, .result = "ok 5", .out = {"data - 1 5"}},
    // A waiting accept takes the peer's stream at once, and our ACK goes out.
    {.call = [](Script& s) { return s.accept(); }, .result = "pending"},
    {.in = {syn(2)}, .out = {"upd ACK 2 0"}, .events = {"accepted 2"}},
    // Without one the stream waits, unacknowledged, for accept().
    {.in = {syn(4), data(4, 3)}},
    {.call = [](Script& s) { return s.accept(); }, .result = "accepted 4", .out = {"upd ACK 4 0"}},
    {.call = [](Script& s) { return s.read(4, 10); }, .result = "ok 3"},
  });
}

TEST(MuxCore, WindowsAndTheirUpdates) {
  constexpr std::uint32_t kHalf = kInitialStreamWindow / 2;
  play(true, {
    {.call = [](Script& s) { return s.open(); }, .result = "opened 1", .out = {"upd SYN 1 0"}},
    // Data waits in the buffer; the window goes back only once half of it
    // has been read.
    {.in = {data(1, kHalf - 1)}, .call = [](Script& s) { return s.read(1, kHalf - 1); }, .result = "ok 131071"},
    {.in = {data(1, 1)}, .call = [](Script& s) { return s.read(1, 1); }, .result = "ok 1", .out = {"upd - 1 131072"}},
    // A waiting read is filled straight from the input, across frames.
    {.call = [](Script& s) { return s.read(1, 100); }, .result = "pending"},
    {.in = {data(1, 60), data(1, 60)}, .events = {"read 1 ok 100"}},
    {.call = [](Script& s) { return s.read(1, 100); }, .result = "ok 20"},
    // Writes are cut into 16 KiB frames and stop at the send window.
    {.call = [](Script& s) { return s.write(1, 20000); }, .result = "ok 20000", .out = {"data - 1 16384", "data - 1 3616"}},
    {.call = [](Script& s) { return s.write(1, kInitialStreamWindow); }, .result = "ok 242144",
     .out = Out(14, "data - 1 16384") + Out{"data - 1 12768"}},
    {.call = [](Script& s) { return s.write(1, 7); }, .result = "pending"},
    {.in = {update(1, 5)}, .out = {"data - 1 5"}, .events = {"write 1 ok 5"}},
  });
}

TEST(MuxCore, HalfCloseBothWays) {
  play(true, {
    {.call = [](Script& s) { return s.open(); }, .result = "opened 1", .out = {"upd SYN 1 0"}},
    {.call = [](Script& s) { return s.shutdown(1); }, .result = "ok", .out = {"upd FIN 1 0"}},
    {.call = [](Script& s) { return s.write(1, 1); }, .result = "shut-down"},
    // Our side closed, the peer's still sends: the read takes it, then eof
    // with the FIN that follows the payload.
    {.call = [](Script& s) { return s.read(1, 10); }, .result = "pending"},
    {.in = {data(1, 4, kFlagFin)}, .events = {"read 1 ok 4"}},
    {.call = [](Script& s) { return s.read(1, 10); }, .result = "eof"},
    {.call = [](Script& s) { return std::to_string(s.core().active_streams()); }, .result = "0"},
    // The peer closes first: writes go on until we close too.
    {.call = [](Script& s) { return s.open(); }, .result = "opened 3", .out = {"upd SYN 3 0"}},
    {.call = [](Script& s) { return s.read(3, 10); }, .result = "pending"},
    {.in = {fin(3)}, .events = {"read 3 eof"}},
    {.call = [](Script& s) { return s.write(3, 2); }, .result = "ok 2", .out = {"data - 3 2"}},
    {.call = [](Script& s) { return s.shutdown(3); }, .result = "ok", .out = {"upd FIN 3 0"}},
    {.call = [](Script& s) { return std::to_string(s.core().active_streams()); }, .result = "0"},
  });
}

TEST(MuxCore, Resets) {
  play(true, {
    {.call = [](Script& s) { return join({s.open(), s.open()}); }, .result = "opened 1 opened 3",
     .out = {"upd SYN 1 0", "upd SYN 3 0"}},
    {.call = [](Script& s) { return join({s.read(1, 10), s.wait_gone(1)}); }, .result = "pending pending"},
    // The peer's RST fails what waits; the stream is gone.
    {.in = {rst(1)}, .events = {"read 1 reset", "gone 1 ok 0"}},
    {.call = [](Script& s) { return join({s.write(1, 1), s.shutdown(1), s.wait_gone(1)}); },
     .result = "reset reset ok 0"},
    // Ours sends RST once; frames after it are drained.
    {.call = [](Script& s) { s.reset(3); s.reset(3); return s.read(3, 1); }, .result = "reset", .out = {"upd RST 3 0"}},
    {.in = {data(3, 100), update(3, 10)}},
    {.call = [](Script& s) { return std::to_string(s.core().active_streams()); }, .result = "0"},
  });
}

TEST(MuxCore, DroppedStreamFinishesItsSideAndDrainsTheRest) {
  play(true, {
    {.call = [](Script& s) { return s.open(); }, .result = "opened 1", .out = {"upd SYN 1 0"}},
    {.in = {ack(1), data(1, 1000)}},
    // Our FIN, then the buffered bytes granted back; later data is dropped
    // and granted back once half a window of it has come.
    {.call = [](Script& s) { s.drop(1); return std::to_string(s.core().lingering_streams()); }, .result = "1",
     .out = {"upd FIN 1 0", "upd - 1 1000"}},
    {.in = {data(1, kInitialStreamWindow / 2)}, .out = {"upd - 1 131072"}},
    {.in = {fin(1)}, .call = [](Script& s) { return std::to_string(s.core().lingering_streams()); }, .result = "0"},
  });
}

// A stream dropped while one of its frames is half read: the rest of the
// frame is discarded as it comes and granted back, so the peer's window is
// whole again and it can finish with its FIN.
TEST(MuxCore, StreamDroppedInsideAFrameGrantsTheRestBack) {
  constexpr std::uint32_t kFrame = 200'000;
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "fed one byte at a time" : "fed whole");
    Script s(true, bytewise);
    EXPECT_EQ(s.open(), "opened 1");
    s.out();
    const auto bytes = encode({ack(1), data(1, kFrame)});
    const auto cut = bytes.begin() + 2 * kHeaderSize + 1000;
    s.feed_bytes({bytes.begin(), cut});
    s.drop(1);
    EXPECT_EQ(s.out(), (Out{"upd FIN 1 0", "upd - 1 1000"}));
    s.feed_bytes({cut, bytes.end()});
    // Granted back as it comes, half a window at a time at least.
    std::uint64_t window = kInitialStreamWindow - kFrame + 1000;
    for (const auto& f : s.out()) window += std::stoul(f.substr(f.rfind(' ') + 1));
    EXPECT_GE(window, kInitialStreamWindow / 2);
    // The peer sends all the window it sees, and closes.
    s.feed({data(1, static_cast<std::uint32_t>(window)), fin(1)});
    EXPECT_EQ(s.core().lingering_streams(), 0u);
    EXPECT_EQ(s.core().end_reason(), "");
  }
}

// wait_gone() on a stream closed both ways completes once its reader has
// been told the end (never while bytes it received are still on their way
// to the user), and in any case when the connection ends.
TEST(MuxCore, WaitGoneOnAStreamClosedBothWays) {
  play(true, {
    {.call = [](Script& s) { return join({s.open(), s.open(), s.open()}); }, .result = "opened 1 opened 3 opened 5",
     .out = {"upd SYN 1 0", "upd SYN 3 0", "upd SYN 5 0"}},
    // Read to the end, then closed both ways: nothing more can come.
    {.in = {ack(1), ack(3), ack(5), data(1, 2, kFlagFin), fin(3), data(5, 4, kFlagFin)},
     .call = [](Script& s) { return join({s.read(1, 10), s.read(1, 10), s.shutdown(1), s.wait_gone(1)}); },
     .result = "ok 2 eof ok ok 0", .out = {"upd FIN 1 0"}},
    // Closed both ways before the reader saw the end: the wait ends with it.
    {.call = [](Script& s) { return join({s.shutdown(3), s.wait_gone(3), s.read(3, 10)}); },
     .result = "ok pending eof", .out = {"upd FIN 3 0"}, .events = {"gone 3 ok 0"}},
    // Bytes still unread: the wait goes on until the connection ends.
    {.call = [](Script& s) { return join({s.shutdown(5), s.wait_gone(5)}); }, .result = "ok pending",
     .out = {"upd FIN 5 0"}},
    {.call = [](Script& s) { s.core().transport_ended(tunnel::MuxEndKind::PeerClosed, "transport closed"); return s.read(5, 10); },
     .result = "ok 4", .events = {"gone 5 ok 0", "goaway"}},
  }, "transport closed");
}

TEST(MuxCore, ProtocolErrorsEndTheConnection) {
  struct Case {
    std::vector<Frame> in;
    bool accepted;  // the peer's stream 2 was accepted before the fault
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{{kTypePing, kFlagSyn, 0, 1, /*version=*/1}}, false, "protocol error: invalid version 1"},
      {{{7, 0, 0, 0}}, false, "protocol error: unknown frame type 7"},
      {{data(0, 0)}, false, "protocol error: stream frame on stream 0"},
      {{syn(1)}, false, "protocol error: peer opened stream 1 with our parity"},
      {{syn(2), syn(2)}, true, "protocol error: duplicate SYN for stream 2"},
      {{syn(2), data(2, kInitialStreamWindow + 1)}, true, "protocol error: receive window exceeded on stream 2"},
      {{syn(2), update(2, 0xFFFFFFFFu)}, true, "protocol error: send window overflow on stream 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    play(true, {
      {.call = [](Script& s) { return s.accept(); }, .result = "pending"},
      {.in = c.in, .out = (c.accepted ? Out{"upd ACK 2 0"} : Out{}) + Out{"goaway - 0 1"},
       .events = Out{c.accepted ? "accepted 2" : "not-connected", "goaway"}},
      {.call = [](Script& s) { return s.open(); }, .result = "mux driver gone"},
    }, c.reason);
  }
}

// Data for a stream we do not know (never opened, or long closed) is read and
// dropped, and the connection goes on.
TEST(MuxCore, FramesForUnknownStreamsAreDrained) {
  play(true, {
    {.in = {data(9, 5000), update(9, 10), fin(9)}},
    {.in = {{kTypePing, kFlagSyn, 0, 42}}, .out = {"ping ACK 0 42"}},
  });
}

TEST(MuxCore, GoAwayBothWays) {
  // From the peer: nothing ends, nothing new opens.
  play(true, {
    {.call = [](Script& s) { return s.open(); }, .result = "opened 1", .out = {"upd SYN 1 0"}},
    {.in = {{kTypeGoAway, 0, 0, kGoAwayNormal}}, .events = {"goaway"}},
    {.call = [](Script& s) { return join({s.open(), s.write(1, 3)}); }, .result = "connection is closed ok 3",
     .out = {"data - 1 3"}},
  });
  // With an error code it ends the connection; streams then end as at any end.
  play(true, {
    {.call = [](Script& s) { return s.open(); }, .result = "opened 1", .out = {"upd SYN 1 0"}},
    {.in = {data(1, 4)}, .call = [](Script& s) { return join({s.write(1, 0), s.wait_gone(1)}); }, .result = "ok 0 pending"},
    {.in = {{kTypeGoAway, 0, 0, kGoAwayInternalError}}, .events = {"goaway", "gone 1 ok 0", "goaway"}},
    {.call = [](Script& s) { return join({s.read(1, 10), s.read(1, 10), s.write(1, 1)}); },
     .result = "ok 4 eof broken-pipe"},
  }, "peer sent go away with code 2");
  // Ours: a normal GoAway at the host's wish, or when the last handle and
  // stream are gone.
  play(true, {
    {.call = [](Script& s) { s.core().close(); return std::to_string(s.core().close_requested()); },
     .result = "1", .out = {kProbe, "goaway - 0 0"}, .events = {"goaway"}},
  }, "closed by the host");
  play(true, {
    {.call = [](Script& s) { return s.open(); }, .result = "opened 1", .out = {"upd SYN 1 0"}},
    {.call = [](Script& s) { s.core().drop_handle(); return s.open(); }, .result = "opened 3", .out = {"upd SYN 3 0"}},
    {.in = {syn(2)}, .out = {"upd RST 2 0"}},
    {.call = [](Script& s) { s.drop(1); s.drop(3); return std::to_string(s.core().close_requested()); },
     .result = "1", .out = {"upd FIN 1 0", "upd FIN 3 0", kProbe, "goaway - 0 0"}},
  });
}

// Once the host has closed, input is still parsed for the answer to the
// goodbye's ping, whole or cut anywhere, and everything else (data, pings,
// other answers) is dropped; the answer ends the wait.
TEST(MuxCore, TheHostsCloseWaitsForTheAnswerToItsPing) {
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "one byte at a time" : "whole");
    Script s(true, bytewise);
    EXPECT_EQ(s.open(), "opened 1");
    s.core().close();
    EXPECT_TRUE(s.core().ended());
    EXPECT_TRUE(s.core().probe_pending());
    s.feed({ack(1), data(1, 100), {kTypePing, kFlagSyn, 0, 7}, {kTypePing, kFlagAck, 0, 7}});
    EXPECT_TRUE(s.core().probe_pending());
    EXPECT_EQ(s.unfed(), 0u);
    s.feed({{kTypePing, kFlagAck, 0, kProbeValue}, data(1, 10)});
    EXPECT_FALSE(s.core().probe_pending());
  }
  // A peer that goes away, or breaks the framing, answers nothing more.
  Script gone(true, false);
  gone.core().close();
  gone.core().transport_ended(tunnel::MuxEndKind::PeerClosed, "transport closed");
  EXPECT_FALSE(gone.core().probe_pending());
  Script broken(true, false);
  broken.core().close();
  Frame bad = data(1, 0);
  bad.version = 9;
  broken.feed({bad});
  EXPECT_FALSE(broken.core().probe_pending());
}

std::string count(std::size_t n) { return std::to_string(n); }

const char* name(ConnState st) {
  switch (st) {
    case ConnState::Open: return "open";
    case ConnState::PeerGoingAway: return "peer going away";
    case ConnState::HostLeaving: return "host leaving";
    case ConnState::Ended: return "ended";
    case ConnState::EndedClosing: return "ended, closing";
  }
  return "?";
}

// The connection's way to its end. Each row brings a core to a state, does
// one thing, and compares the state it reaches and the frames it sends. The
// rows make every listed transition, and every change they make is listed.
TEST(MuxCore, ConnectionStates) {
  using Do = std::function<void(Script&)>;
  const Do nothing = [](Script&) {};
  const Do peer_go_away = [](Script& s) { s.feed({{kTypeGoAway, 0, 0, kGoAwayNormal}}); };
  const Do peer_go_away_error = [](Script& s) { s.feed({{kTypeGoAway, 0, 0, kGoAwayInternalError}}); };
  const Do last_handle_gone = [](Script& s) { s.core().drop_handle(); };
  const Do driver_ends = [](Script& s) { s.core().end(tunnel::MuxEndKind::Failed, "transport write failed"); };
  const Do transport_ends = [](Script& s) {
    s.core().transport_ended(tunnel::MuxEndKind::PeerClosed, "transport closed");
  };
  const Do protocol_error = [](Script& s) { s.feed({{7, 0, 0, 0}}); };
  const Do host_close = [](Script& s) { s.core().close(); };
  const Do peer_frames = [](Script& s) { s.feed({syn(2), {kTypePing, kFlagSyn, 0, 1}}); };
  struct Row {
    const char* what;
    Do before;
    Do act;
    ConnState to;
    Out out;
  };
  using enum ConnState;
  const std::vector<Row> rows = {
      {"peer's GoAway", nothing, peer_go_away, PeerGoingAway, {}},
      {"peer's GoAway again", peer_go_away, peer_go_away, PeerGoingAway, {}},
      {"peer's GoAway with an error", nothing, peer_go_away_error, EndedClosing, {}},
      {"nothing left to serve", nothing, last_handle_gone, HostLeaving, {kProbe, "goaway - 0 0"}},
      {"nothing left after the peer's GoAway", peer_go_away, last_handle_gone, HostLeaving, {kProbe, "goaway - 0 0"}},
      {"driver ends", nothing, driver_ends, Ended, {}},
      {"driver ends after the peer's GoAway", peer_go_away, driver_ends, Ended, {}},
      {"transport ends", nothing, transport_ends, EndedClosing, {}},
      {"protocol error", nothing, protocol_error, EndedClosing, {"goaway - 0 1"}},
      {"host closes", nothing, host_close, EndedClosing, {kProbe, "goaway - 0 0"}},
      {"transport ends after the peer's GoAway", peer_go_away, transport_ends, EndedClosing, {}},
      {"host closes after the peer's GoAway", peer_go_away, host_close, EndedClosing, {kProbe, "goaway - 0 0"}},
      {"peer's frames while leaving", last_handle_gone, peer_frames, HostLeaving, {"upd RST 2 0", "ping ACK 0 1"}},
      {"host closes while leaving", last_handle_gone, host_close, HostLeaving, {}},
      {"transport ends while leaving", last_handle_gone, transport_ends, EndedClosing, {}},
      {"driver ends while leaving", last_handle_gone, driver_ends, EndedClosing, {}},
      {"protocol error while leaving", last_handle_gone, protocol_error, EndedClosing, {"goaway - 0 1"}},
      {"peer's frames after the end", driver_ends, peer_frames, Ended, {}},
      {"host closes after the end", driver_ends, host_close, EndedClosing, {}},
      {"transport ends after the end", driver_ends, transport_ends, EndedClosing, {}},
      {"nothing left after the end", driver_ends, last_handle_gone, EndedClosing, {}},
      {"host closes once closing", transport_ends, host_close, EndedClosing, {}},
      {"transport ends once closing", host_close, transport_ends, EndedClosing, {}},
  };
  std::set<std::pair<ConnState, ConnState>> made;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Script s(true, false);
    row.before(s);
    s.out();
    const ConnState from = s.core().state();
    row.act(s);
    EXPECT_EQ(name(s.core().state()), std::string(name(row.to)));
    EXPECT_EQ(s.out(), row.out);
    if (from != row.to) {
      EXPECT_TRUE(conn_transition_allowed(from, row.to));
      made.insert({from, row.to});
    }
    // What each state means for the users' calls.
    const bool ended = row.to == Ended || row.to == EndedClosing;
    EXPECT_EQ(s.open(), ended ? "mux driver gone" : "connection is closed");
    EXPECT_EQ(s.core().close_requested(), row.to == HostLeaving || row.to == EndedClosing);
    EXPECT_EQ(s.core().ended(), ended);
  }
  for (const auto& t : kConnTransitions) {
    SCOPED_TRACE(std::string(name(t.from)) + " -> " + name(t.to));
    EXPECT_TRUE(made.contains({t.from, t.to}));
  }
}



// After the peer's GoAway a stream lasts while it moves: a frame from the
// peer on it, or bytes the host sends, start its close time-out again, so
// streams kept moving slowly outlive several time-outs; a stream that stops
// is reset one time-out after its last progress.
TEST(MuxCore, DrainAfterPeerGoAwayEndsOnlyStalledStreams) {
  auto progress = [](Script& s) { return s.write(3, 10); };
  const std::vector<Frame> peer_progress = {data(1, 10), update(7, 1)};
  play(true, {
    {.call = [](Script& s) { return join({s.open(), s.open(), s.open(), s.open()}); },
     .result = "opened 1 opened 3 opened 5 opened 7",
     .out = {"upd SYN 1 0", "upd SYN 3 0", "upd SYN 5 0", "upd SYN 7 0"}},
    {.in = {ack(1), ack(3), ack(5), ack(7)}, .call = [](Script& s) { return s.read(5, 10); }, .result = "pending"},
    {.in = {{kTypeGoAway, 0, 0, kGoAwayNormal}}, .events = {"goaway"}},
    {.in = peer_progress, .advance = seconds(150), .call = progress, .result = "ok 10", .out = {"data - 3 10"}},
    {.advance = seconds(149)},
    // Stream 5 carried nothing since the GoAway.
    {.advance = seconds(2), .out = {"upd RST 5 0"}, .events = {"read 5 reset"}},
    {.in = peer_progress, .advance = seconds(148), .call = progress, .result = "ok 10", .out = {"data - 3 10"}},
    {.in = peer_progress, .advance = seconds(298), .call = progress, .result = "ok 10", .out = {"data - 3 10"}},
    {.in = peer_progress, .advance = seconds(298), .call = progress, .result = "ok 10", .out = {"data - 3 10"}},
    // Only the peer moves on now: stream 3 stops.
    {.in = peer_progress, .advance = seconds(299)},
    {.advance = seconds(2), .out = {"upd RST 3 0"}},
    {.call = [](Script& s) { return join({s.write(1, 4), count(s.core().active_streams())}); }, .result = "ok 4 2",
     .out = {"data - 1 4"}},
  });
}



// The connection's own stream (the session's control stream) is left out of
// the drain: only the host's heartbeats move it, and they may come slower
// than the close time-out. Beside it a data stream that stops is still reset,
// and the own stream still ends as any other when the peer resets it.
TEST(MuxCore, DrainLeavesTheConnectionsOwnStream) {
  play(true, {
    {.call = [](Script& s) { return join({s.open(true), s.open()}); }, .result = "opened 1 opened 3",
     .out = {"upd SYN 1 0", "upd SYN 3 0"}},
    {.in = {ack(1), ack(3)}, .call = [](Script& s) { return join({s.read(1, 10), s.read(3, 10)}); },
     .result = "pending pending"},
    {.in = {{kTypeGoAway, 0, 0, kGoAwayNormal}}, .events = {"goaway"}},
    // A heartbeat now and then, none within the time-out.
    {.advance = seconds(299), .call = [](Script& s) { return s.write(1, 60); }, .result = "ok 60",
     .out = {"data - 1 60"}},
    {.advance = seconds(2), .out = {"upd RST 3 0"}, .events = {"read 3 reset"}},
    {.advance = seconds(3600), .call = [](Script& s) { return s.write(1, 60); }, .result = "ok 60",
     .out = {"data - 1 60"}},
    {.in = {data(1, 5)}, .events = {"read 1 ok 5"}},
    {.call = [](Script& s) { return count(s.core().active_streams()); }, .result = "1"},
    {.in = {rst(1)}, .call = [](Script& s) { return s.read(1, 10); }, .result = "reset"},
  });
}

TEST(MuxCore, StreamLimit) {
  Script s(true, false);
  for (std::size_t i = 0; i < kMaxStreams; ++i) EXPECT_EQ(s.accept(), "pending");
  std::vector<Frame> syns;
  for (std::uint32_t id = 2; id <= 2 * (kMaxStreams + 2); id += 2) syns.push_back(syn(id));
  s.feed(syns);
  Out acks, accepted;
  for (std::uint32_t id = 2; id <= 2 * kMaxStreams; id += 2) {
    acks.push_back("upd ACK " + count(id) + " 0");
    accepted.push_back("accepted " + count(id));
  }
  // The 513th and 514th are reset; each refusal is reported, the first of a
  // burst marked.
  EXPECT_EQ(s.out(), (acks + Out{"upd RST 1026 0", "upd RST 1028 0"}));
  EXPECT_EQ(s.events(), (accepted + Out{"refused, first of a burst", "refused"}));
  EXPECT_EQ(s.open(), "maximum number of streams reached");
  // A stream the host is done with leaves room, even while it lingers.
  s.drop(2);
  s.feed({syn(1030), syn(1032)});
  EXPECT_EQ(s.out(), (Out{"upd FIN 2 0", "upd RST 1032 0"}));
  EXPECT_EQ(s.events(), Out{"refused, first of a burst"});
  EXPECT_EQ(s.accept(), "accepted 1030");
}

// A stream its user still holds takes a place however it ended (reset by
// the peer, or closed both ways), so a user that keeps ended streams cannot
// make the connection hold more than the limit; letting go frees the place.
TEST(MuxCore, EndedStreamsStillHeldTakePlaces) {
  Script s(true, false);
  for (std::size_t i = 0; i < kMaxStreams; ++i) EXPECT_EQ(s.accept(), "pending");
  std::vector<Frame> syns, ends;
  for (std::uint32_t id = 2; id <= 2 * kMaxStreams; id += 2) {
    syns.push_back(syn(id));
    ends.push_back(id == 4 ? fin(id) : rst(id));
  }
  s.feed(syns);
  s.out();
  s.events();
  EXPECT_EQ(s.shutdown(4), "ok");
  s.feed(ends);
  s.out();
  EXPECT_EQ(s.core().active_streams(), 0u);
  s.feed({syn(1026)});
  EXPECT_EQ(s.out(), Out{"upd RST 1026 0"});
  EXPECT_EQ(s.events(), Out{"refused, first of a burst"});
  EXPECT_EQ(s.open(), "maximum number of streams reached");
  // Dropped, a reset stream and a closed one leave room at once.
  s.drop(2);
  s.drop(4);
  EXPECT_EQ(s.out(), Out{});
  s.feed({syn(1028)});
  EXPECT_EQ(s.accept(), "accepted 1028");
  EXPECT_EQ(s.open(), "opened 1");
  EXPECT_EQ(s.open(), "maximum number of streams reached");
}

// A stream waiting for accept() that the peer resets keeps its place until
// its user, once it has accepted it, lets go: resets of queued streams never
// make room for more than the limit.
TEST(MuxCore, QueuedStreamsResetByThePeerKeepTheirPlaces) {
  Script s(true, false);
  constexpr std::uint32_t kQueued = kInboundQueue;
  constexpr std::uint32_t kHeld = kMaxStreams - kQueued;
  for (std::size_t i = 0; i < kHeld; ++i) EXPECT_EQ(s.accept(), "pending");
  std::vector<Frame> syns, resets, more;
  for (std::uint32_t id = 2; id <= 2 * kMaxStreams; id += 2) {
    syns.push_back(syn(id));
    if (id > 2 * kHeld) resets.push_back(rst(id));
  }
  for (std::uint32_t i = 1; i <= kQueued; ++i) more.push_back(syn(2 * (kMaxStreams + i)));
  s.feed(syns);
  s.out();
  s.events();
  EXPECT_EQ(s.core().live_streams(), kMaxStreams);
  s.feed(resets);
  s.feed(more);
  Out refused;
  for (const auto& f : more) refused.push_back("upd RST " + count(f.id) + " 0");
  EXPECT_EQ(s.out(), refused);
  EXPECT_EQ(s.events().size(), kQueued);
  for (std::uint32_t id = 2 * kHeld + 2; id <= 2 * kMaxStreams; id += 2) {
    EXPECT_EQ(s.accept(), "accepted " + count(id));
    EXPECT_EQ(s.read(id, 1), "reset");
  }
  EXPECT_EQ(s.core().live_streams(), kMaxStreams);
  EXPECT_EQ(s.open(), "maximum number of streams reached");
  // Let go, a reset stream frees its place.
  s.drop(2 * kMaxStreams);
  EXPECT_EQ(s.open(), "opened 1");
}

// The host cuts a stream its user still holds: the reset and the freed place
// are one step, so the peer's next SYN, sent on reading the reset, is taken.
// A plain reset keeps the place until the user lets go, and letting go of a
// cut stream frees nothing twice.
TEST(MuxCore, AResetAndReleaseFreesThePlaceWithTheReset) {
  Script s(true, false);
  for (std::size_t i = 0; i < kMaxStreams; ++i) EXPECT_EQ(s.accept(), "pending");
  std::vector<Frame> syns;
  for (std::uint32_t id = 2; id <= 2 * kMaxStreams; id += 2) syns.push_back(syn(id));
  s.feed(syns);
  s.out();
  s.events();
  s.reset(2);
  EXPECT_EQ(s.out(), Out{"upd RST 2 0"});
  s.feed({syn(1026)});
  EXPECT_EQ(s.out(), Out{"upd RST 1026 0"});
  EXPECT_EQ(s.events(), Out{"refused, first of a burst"});
  s.core().reset_and_release(s.at(4));
  s.core().reset_and_release(s.at(4));
  EXPECT_EQ(s.out(), Out{"upd RST 4 0"});
  EXPECT_EQ(s.core().live_streams(), kMaxStreams - 1);
  s.feed({syn(1028)});
  EXPECT_EQ(s.accept(), "accepted 1028");
  EXPECT_EQ(s.read(4, 1), "reset");
  s.drop(4);
  EXPECT_EQ(s.core().live_streams(), kMaxStreams);
  s.feed({syn(1030)});
  EXPECT_EQ(s.out(), (Out{"upd ACK 1028 0", "upd RST 1030 0"}));
  // The plain reset's place comes back when its user lets go.
  s.drop(2);
  s.feed({syn(1032)});
  EXPECT_EQ(s.accept(), "accepted 1032");
}

// How long the stream has been still at the script's present, in seconds.
std::string still_for(Script& s, std::uint32_t id) {
  return std::to_string(std::chrono::duration_cast<seconds>(s.now() - s.at(id).last_movement(s.now())).count());
}

// A stream whose bytes wait for the peer's window moves at the peer's pace:
// it counts as moving while the peer's last grant on it is within the close
// time-out (300 s here). Without a grant, past that bound, once its write
// has ended, or with window to spare and nothing to send, its stillness is
// the time since its last frame or queued byte.
TEST(MuxCore, AStreamWaitingForAWindowThePeerGrantsCountsAsMoving) {
  const auto fill = [](Script& s) { return join({s.write(1, kInitialStreamWindow), s.write(1, 1000)}); };
  const Out full = Out(16, "data - 1 16384");
  play(true, {
    {.call = [](Script& s) { return s.open(); }, .result = "opened 1", .out = {"upd SYN 1 0"}},
    {.in = {ack(1)}, .call = fill, .result = "ok 262144 pending", .out = full},
    // Never granted on: the peer is not reading it.
    {.advance = seconds(100), .call = [](Script& s) { return still_for(s, 1); }, .result = "100"},
    // Each grant moves it on.
    {.in = {update(1, 10)}, .call = [](Script& s) { return s.write(1, 990); }, .result = "pending",
     .out = {"data - 1 10"}, .events = {"write 1 ok 10"}},
    {.advance = seconds(300), .call = [](Script& s) { return still_for(s, 1); }, .result = "0"},
    {.advance = seconds(1), .call = [](Script& s) { return still_for(s, 1); }, .result = "301"},
    {.in = {update(1, 10)}, .advance = seconds(1), .out = {"data - 1 10"}, .events = {"write 1 ok 10"}},
    {.advance = seconds(200), .call = [](Script& s) { return still_for(s, 1); }, .result = "200"},
  });
  play(true, {
    {.call = [](Script& s) { return s.open(); }, .result = "opened 1", .out = {"upd SYN 1 0"}},
    {.in = {ack(1)}, .call = fill, .result = "ok 262144 pending", .out = full},
    {.in = {update(1, 10)}, .call = [](Script& s) { return s.write(1, 990); }, .result = "pending",
     .out = {"data - 1 10"}, .events = {"write 1 ok 10"}},
    {.advance = seconds(50), .call = [](Script& s) { return still_for(s, 1); }, .result = "0"},
    // Its write given up (cancelled): nothing waits for window any more.
    {.call = [](Script& s) { s.core().cancel_write(s.at(1)); return still_for(s, 1); }, .result = "50"},
    // Window to spare: the peer's grants say nothing about bytes that wait.
    {.in = {update(1, 4096)}},
    {.advance = seconds(10), .call = [](Script& s) { return still_for(s, 1); }, .result = "10"},
  });
}

TEST(MuxCore, UnacknowledgedOpensAreBounded) {
  Script s(true, false);
  for (std::size_t i = 0; i < kMaxUnackedOutbound; ++i) EXPECT_EQ(s.open(), "opened " + count(2 * i + 1));
  EXPECT_EQ(s.open(), "outbound stream limit reached; retry");
  s.feed({ack(1)});
  EXPECT_EQ(s.open(), "opened 513");
}

// Input pauses while what it makes us queue is at a bound, and goes on once
// the output has been taken or a stream accepted; nothing is lost.
TEST(MuxCore, QueuedFramesPauseInput) {
  struct Case {
    std::string name;
    std::function<void(Script&)> setup;
    std::vector<Frame> in;
    std::size_t taken;  // frames taken before input pauses
    std::function<void(Script&)> unpause;
  };
  auto take_output = [](Script& s) { s.out(); };
  const std::vector<Case> cases = {
      {"ping answers", {}, std::vector<Frame>(300, Frame{kTypePing, kFlagSyn, 0, 7}), kMaxPendingPingAnswers,
       take_output},
      // Without a handle every SYN is reset; the goodbye queued at the drop
      // (a ping and the GoAway) counts too.
      {"resets of refused streams", [](Script& s) { s.core().drop_handle(); },
       [] {
         std::vector<Frame> v;
         for (std::uint32_t id = 2; id <= 2 * (kMaxQueuedControlFrames + 10); id += 2) v.push_back(syn(id));
         return v;
       }(),
       kMaxQueuedControlFrames - 2, take_output},
      {"streams waiting for accept", {},
       [] {
         std::vector<Frame> v;
         for (std::uint32_t id = 2; id <= 80; id += 2) v.push_back(syn(id));
         return v;
       }(),
       kInboundQueue + 1, [](Script& s) { s.accept(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s(true, false);
    if (c.setup) c.setup(s);
    s.feed(c.in);
    EXPECT_TRUE(s.core().input_paused());
    EXPECT_EQ(s.unfed(), (c.in.size() - c.taken) * kHeaderSize);
    c.unpause(s);
    EXPECT_FALSE(s.core().input_paused());
    EXPECT_GT(s.feed_rest(), 0u);
  }
}

TEST(MuxCore, CloseTimeOut) {
  // A dropped stream the peer never closes is reset after the time-out
  // without a frame from the peer on it; every frame starts it again.
  play(true, {
    {.call = [](Script& s) { return s.open(); }, .result = "opened 1", .out = {"upd SYN 1 0"}},
    {.in = {ack(1)}, .call = [](Script& s) { s.drop(1); return count(s.core().lingering_streams()); },
     .result = "1", .out = {"upd FIN 1 0"}},
    {.in = {update(1, 0)}, .advance = seconds(299)},
    {.in = {data(1, 10)}, .advance = seconds(299)},
    {.advance = seconds(299)},
    {.advance = seconds(2), .call = [](Script& s) { return count(s.core().lingering_streams()); }, .result = "0",
     .out = {"upd RST 1 0"}},
  });
  // A write waiting for window on a stream the peer has closed: reset unless
  // window comes in time; window that comes stops the time-out.
  auto fill_window = [](Script& s) { return join({s.write(1, kInitialStreamWindow), s.write(1, 1)}); };
  const Out full = Out(16, "data - 1 16384");
  play(true, {
    {.call = [](Script& s) { return s.open(); }, .result = "opened 1", .out = {"upd SYN 1 0"}},
    {.call = fill_window, .result = "ok 262144 pending", .out = full},
    {.in = {fin(1)}, .advance = seconds(1)},
    {.in = {update(1, 0)}, .advance = seconds(299)},
    {.advance = seconds(299)},
    {.advance = seconds(2), .out = {"upd RST 1 0"}, .events = {"write 1 reset"}},
  });
  play(true, {
    {.call = [](Script& s) { return s.open(); }, .result = "opened 1", .out = {"upd SYN 1 0"}},
    {.call = fill_window, .result = "ok 262144 pending", .out = full},
    {.in = {fin(1)}},
    {.in = {update(1, 1)}, .advance = seconds(299), .out = {"data - 1 1"}, .events = {"write 1 ok 1"}},
    {.advance = seconds(600)},
  });
}

TEST(MuxCore, LingeringStreamsAreCapped) {
  Script s(true, false);
  auto open_and_drop = [&s] {
    auto opened = s.open();
    std::uint32_t id = static_cast<std::uint32_t>(std::stoul(opened.substr(7)));
    s.feed({ack(id)});
    s.drop(id);
  };
  for (std::size_t i = 0; i < kMaxLingeringStreams; ++i) open_and_drop();
  s.out();
  EXPECT_EQ(s.core().lingering_streams(), kMaxLingeringStreams);
  // Stream 1 shows progress: 3 is now the one idle longest.
  s.feed({update(1, 0)});
  open_and_drop();
  const std::uint32_t last = 2 * kMaxLingeringStreams + 1;
  EXPECT_EQ(s.out(), (Out{"upd SYN " + count(last) + " 0", "upd FIN " + count(last) + " 0", "upd RST 3 0"}));
  EXPECT_EQ(s.core().lingering_streams(), kMaxLingeringStreams);
}

}  // namespace
