// Fuzz target for the JSON reader: the input is read as a generic document and
// as messages of every shape the wire uses (records in both forms, the three
// enum layouts, nested buffered members, byte lists, UUIDs). Any outcome is
// fine except a crash, a sanitizer report, or an error without a message.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wsproto/json.hpp"

namespace json = wsproto::json;

namespace {

// Aborts only when a read fails with an empty bare message; a success, or a failure that carries
// text, passes.
void check(const json::Result<void>& r) {
  if (!r && r.error().bare_message().empty()) std::abort();
}

// Unit variant names for field 3; read_unit_enum returns an index into this list, which the fuzzer
// drops.
constexpr std::string_view kKinds[] = {"open", "data", "event", "close", "ping"};
constexpr json::FieldSpec kMountFields[] = {{"source"}, {"target"}, {"read_only"}};
constexpr json::RecordSpec kMount{"struct Mount", kMountFields};
// Only "degraded" is non-unit, so its content is required and goes to the callback; the other two
// take none.
constexpr json::AdjacentVariant kStates[] = {
    {"provisioning", "Provisioning", true}, {"online", "Online", true}, {"degraded", "Degraded", false}};
constexpr json::AdjacentEnumSpec kStatus{"state", "detail", "Status", "adjacently tagged enum Status", kStates};
constexpr std::string_view kNetVariants[] = {"deny", "allowlist"};
constexpr json::InternalEnumSpec kNet{"kind", "internally tagged enum Net", kNetVariants};
constexpr json::FieldSpec kEndpointFields[] = {{"endpoints"}};
constexpr json::RecordSpec kEndpoints{"struct variant Net::Allowlist", kEndpointFields};
// ts, nonce, mounts and net may be absent or null; a missing id, org, status, tier, cpu or bytes
// fails with "missing field".
constexpr json::FieldSpec kMsgFields[] = {{"id"}, {"org"},   {"status"}, {"tier"}, {"ts", true},
                                          {"cpu"}, {"bytes"}, {"nonce", true}, {"mounts", true}, {"net", true}};
constexpr json::RecordSpec kMsg{"struct Msg", kMsgFields};
constexpr std::string_view kOps[] = {"msg", "ping"};
constexpr json::InternalEnumSpec kOp{"op", "internally tagged enum Op", kOps};
constexpr json::FieldSpec kPingFields[] = {{"ts"}};
constexpr json::RecordSpec kPing{"struct variant Op::Ping", kPingFields};

// Variant 0 ("deny") is a unit: keys beside the tag are ignored. Variant 1 reads the rest as a
// record whose "endpoints" is a list of strings.
json::Result<void> read_net(json::Value& v) {
  return v.read_internally_tagged(kNet, [](std::size_t k, json::Value& rest) -> json::Result<void> {
    if (k == 0) return rest.ignore_unit_content();
    return rest.read_record(kEndpoints, [](std::size_t, json::Value& x) {
      return x.read_list([](json::Value& e) {
        std::string s;
        return e.read_string(s);
      });
    });
  });
}

// f indexes kMsgFields; the default branch is index 9, "net".
json::Result<void> read_msg_fields(std::size_t f, json::Value& x) {
  switch (f) {
    case 0: {
      wsproto::Uuid u;
      return x.read_uuid(u);
    }
    case 1: {
      std::string s;
      return x.read_string(s);
    }
    case 2:
      // c is null for "provisioning" and "online"; "degraded" must carry a string.
      return x.read_adjacently_tagged(kStatus, [](std::size_t, json::Value* c) -> json::Result<void> {
        if (!c) return {};
        std::string s;
        return c->read_string(s);
      });
    case 3: {
      auto k = x.read_unit_enum(kKinds);
      // The index result is Result<std::size_t>, so its error is rewrapped to match the void
      // return.
      if (!k) return std::unexpected(k.error());
      return {};
    }
    case 4: {
      std::int64_t ts = 0;
      return x.read_i64(ts);
    }
    case 5: {
      float f32 = 0;
      return x.read_f32(f32);
    }
    case 6: {
      std::vector<std::uint8_t> b;
      return x.read_bytes(b);
    }
    case 7: {
      std::array<std::uint8_t, 32> n{};
      // Exactly 32 bytes: fewer fail with invalid length, more with trailing characters, or with
      // invalid length when buffered.
      return x.read_byte_array(n);
    }
    case 8:
      return x.read_list([](json::Value& m) {
        return m.read_record(kMount, [](std::size_t k, json::Value& y) -> json::Result<void> {
          std::string s;
          bool b = false;
          return k == 2 ? y.read_bool(b) : y.read_path(s);
        });
      });
    default:
      return read_net(x);
  }
}

}  // namespace

// Each reader decodes the same input on its own, so one failing does not stop the rest.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check(json::validate(in));
  check(json::decode(in, [](json::Value& v) { return v.skip(); }));
  check(json::decode(in, [](json::Value& v) { return v.read_record(kMsg, read_msg_fields); }));
  check(json::decode(in, [](json::Value& v) {
    // Here the Msg fields arrive as the buffered rest of an "op"-tagged message, so their errors
    // carry no position, unlike the direct read above.
    return v.read_internally_tagged(kOp, [](std::size_t k, json::Value& rest) -> json::Result<void> {
      if (k == 0) return rest.read_record(kMsg, read_msg_fields);
      return rest.read_record(kPing, [](std::size_t, json::Value& x) {
        std::int64_t ts = 0;
        return x.read_i64(ts);
      });
    });
  }));
  // Degraded content is read as a Mount record whose fields are all skipped.
  check(json::decode(in, [](json::Value& v) { return v.read_adjacently_tagged(kStatus, [](std::size_t, json::Value* c) -> json::Result<void> {
    if (!c) return {};
    return c->read_record(kMount, [](std::size_t, json::Value& y) { return y.skip(); });
  }); }));
  // A string read back from its written form is the same string.
  std::string s;
  // Only a document that is a single string is checked; append_string's quoted form must read back
  // to the same bytes.
  if (json::decode(in, [&](json::Value& v) { return v.read_string(s); })) {
    std::string out;
    json::append_string(out, s);
    std::string again;
    if (!json::decode(out, [&](json::Value& v) { return v.read_string(again); }) || again != s) std::abort();
  }
  return 0;
}
