// The three enumeration layouts: plain unit enums (a name, or an object whose
// single key names the variant), internally tagged messages (the tag beside
// the variant's members, collected before they are read, as the tag may come
// last) and adjacently tagged enums (tag and content side by side, in either
// order).
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "json_read.hpp"
#include "support/check.hpp"

namespace wsproto::json {

using detail::Access;
using detail::Cursor;
using detail::Member;
using detail::SourceKind;
using detail::found_at;
using detail::list_invalid_type;
using detail::member_key;
using C = Error::Code;

namespace {

// A vector with room for the members of a typical message on the stack.
template <class T>
class SmallVec {
 public:
  // Stays in the inline array for the first 16 entries; the 17th moves all entries to heap_ and
  // appends there. Afterwards a non-empty heap_ holds every entry, and n_ still counts them all.
  void push_back(const T& v) {
    if (heap_.empty() && n_ < std::size(inline_)) {
      inline_[n_++] = v;
      return;
    }
    // The first spill copies the inline entries so that data() can return one contiguous array;
    // inline_ is not read again after that.
    if (heap_.empty()) heap_.assign(inline_, inline_ + n_);
    heap_.push_back(v);
    ++n_;
  }
  // The pointer can move on a later push_back, so take it only after the last push, as the readers
  // below do.
  const T* data() const { return heap_.empty() ? inline_ : heap_.data(); }
  std::size_t size() const { return n_; }

 private:
  T inline_[16];
  std::vector<T> heap_;
  std::size_t n_ = 0;
};

// Linear search that returns the first matching index, so with repeated names the earlier one
// wins; an empty list always gives nullopt.
std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view s) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == s) return k;
  }
  return std::nullopt;
}

// For three variants this gives "variant index 0 <= i < 3", the expectation quoted when a buffered
// integer tag is out of range.
std::string variant_index_text(std::size_t n) {
  return "variant index 0 <= i < " + std::to_string(n);
}

// A variant name read as an identifier: a string; when buffered, also its index.
Result<std::size_t> variant_identifier(Cursor& c, std::span<const std::string_view> names) {
  constexpr std::string_view kExpect = "variant identifier";
  // A string is decoded (escapes resolved) before the lookup, so an escaped name still matches its
  // plain form. Only a buffered cursor also takes an unsigned integer as an index: with three
  // names, 2 gives index 2 and 5 gives an invalid value. Any other buffered value is an invalid
  // type.
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch == '"') {
    c.eat();
    auto s = c.string(true, true);
    if (!s) return std::unexpected(s.error());
    if (auto k = find_name(names, *s)) return *k;
    // fail attaches the text position; on a buffered cursor the error stays bare.
    return c.fail(Error::unknown_variant(*s, names));
  }
  if (c.buffered()) {
    Unexpected u = found_at(c);
    if (u.kind == Unexpected::Kind::Unsigned) {
      if (u.unsigned_value < names.size()) return static_cast<std::size_t>(u.unsigned_value);
      return std::unexpected(invalid_value(u, variant_index_text(names.size())));
    }
    return std::unexpected(invalid_type(u, kExpect));
  }
  // In the text only a string is a variant name; scalars are read to describe them, and containers
  // are not entered.
  return std::unexpected(c.peek_invalid_type(kExpect));
}

// The tag value of an enum read as an enum in the text: "name" or {"name":null}.
Result<std::size_t> enum_tag_text(Cursor& c, std::span<const std::string_view> names) {
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch == '"') return variant_identifier(c, names);
  // Only "name" or an object may start the tag; anything else is a syntax error at the byte in
  // view.
  if (ch != '{') return std::unexpected(c.peek_err(C::ExpectedSomeValue));
  // Entering before eat makes a depth error point at the brace itself, since peek_err marks the
  // byte being looked at.
  if (auto r = c.enter(); !r) return std::unexpected(r.error());
  c.eat();
  auto v = variant_identifier(c, names);
  if (!v) return v;
  if (auto r = c.colon(); !r) return std::unexpected(r.error());
  const int n = c.skip_ws();
  if (n == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  // The single member's value must be null; any other value is refused by type, expecting "unit".
  if (n == 'n') {
    c.eat();
    if (auto r = c.ident("ull"); !r) return std::unexpected(r.error());
  } else {
    return std::unexpected(c.peek_invalid_type("unit"));
  }
  c.leave();
  const int close = c.skip_ws();
  if (close == '}') {
    c.eat();
    return v;
  }
  // Anything other than '}' after the null, such as a comma that starts a second key, is an error
  // at the reader's position; end of input is an unfinished object.
  return std::unexpected(c.err(close == -1 ? C::EofWhileParsingObject : C::ExpectedSomeValue));
}

// A plain unit enum read from a buffered value: "name", or {"name": null|{}}.
Result<std::size_t> unit_enum_buffered(Cursor& c, std::span<const std::string_view> names) {
  // The buffered range was already checked by a text cursor, so the syntax results below are
  // discarded. It accepts "name", {"name":null} and {"name":{}}; an empty object, or one with more
  // than one member, is refused as an invalid value.
  const int ch = c.skip_ws();
  if (ch == '"') return variant_identifier(c, names);
  if (ch != '{') return std::unexpected(invalid_type(found_at(c), "string or map"));
  c.eat();
  if (c.skip_ws() == '}') return std::unexpected(invalid_value(Unexpected::map(), "map with a single key"));
  // Taken before eat so that key_json starts at the opening quote, the form Member expects.
  const std::size_t key_start = c.index();
  c.eat();
  (void)c.string(true, false);
  const std::string_view key_json = c.slice(key_start, c.index());
  (void)c.colon();
  c.skip_ws();
  // Whitespace is skipped first so that the value slice starts at the value itself.
  const std::size_t value_start = c.index();
  (void)c.skip(false);
  const std::string_view value = c.slice(value_start, c.index());
  // A comma after the first member means a second key.
  if (c.skip_ws() == ',') return std::unexpected(invalid_value(Unexpected::map(), "map with a single key"));
  std::string scratch;
  // scratch must outlive key, which is used both by find_name and by the error below.
  const std::string_view key = member_key(Member{key_json, value}, scratch);
  auto k = find_name(names, key);
  if (!k) return std::unexpected(Error::unknown_variant(key, names));
  // The value bytes are read again by their own buffered cursor. Because the range is already
  // checked, a leading 'n' can only be null, and '{' followed by '}' is an empty object.
  Cursor v(value, true);
  const int vc = v.skip_ws();
  if (vc == 'n') return *k;
  if (vc == '{') {
    v.eat();
    if (v.skip_ws() == '}') return *k;
    return std::unexpected(invalid_type(Unexpected::map(), "unit"));
  }
  return std::unexpected(invalid_type(found_at(v), "unit"));
}

// The content of a unit variant where one is given: null, else refused by type.
Result<void> unit_content(Cursor& c, std::string_view expecting) {
  // A null is consumed and accepted. Other values are refused by type: a buffered cursor describes
  // what it finds; the text reader enters and closes containers first, so the error is positioned
  // after them.
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch == 'n') {
    c.eat();
    return c.ident("ull");
  }
  if (c.buffered()) return std::unexpected(invalid_type(found_at(c), expecting));
  return std::unexpected(c.any_invalid_type(expecting));
}

}  // namespace

Result<std::size_t> Value::read_unit_enum(std::span<const std::string_view> names) {
  // Marked consumed before any outcome, so that a caller does not also skip the value.
  consumed_ = true;
  // Member or element lists are not enumerations; the flag selects how list_invalid_type describes
  // them.
  if (source_.kind != SourceKind::Cursor) {
    return std::unexpected(list_invalid_type(source_.kind == SourceKind::Members, "string or map"));
  }
  if (source_.cursor->buffered()) return unit_enum_buffered(*source_.cursor, names);
  return enum_tag_text(*source_.cursor, names);
}

// From {"x":1,"type":"B"} with tag key "type" and variants A, B, the x member is kept as raw
// bytes, the tag becomes 1, and variant(1, rest) then reads x from the kept bytes. The array form
// ["B", 1] puts the tag first and the remaining elements in rest.
Result<void> Value::read_internally_tagged(const InternalEnumSpec& spec,
                                           detail::FunctionRef<Result<void>(std::size_t, Value&)> variant) {
  consumed_ = true;
  if (source_.kind != SourceKind::Cursor) return std::unexpected(list_invalid_type(source_.kind == SourceKind::Members, spec.expecting));
  Cursor& c = *source_.cursor;
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch == '{') {
    // Entered before eat, so a recursion error points at the brace.
    if (auto r = c.enter(); !r) return r;
    c.eat();
    SmallVec<Member> members;
    std::optional<std::size_t> tag;
    bool first = true;
    Result<void> result;
    for (;;) {
      auto key = c.next_key(first);
      if (!key) {
        result = std::unexpected(key.error());
        break;
      }
      if (!*key) break;
      // The tag is read in place wherever it stands; a second occurrence is a duplicate-field
      // error.
      if (**key == spec.tag_key) {
        if (tag) {
          result = std::unexpected(Error::duplicate_field(spec.tag_key));
          break;
        }
        result = c.colon();
        if (!result) break;
        auto t = variant_identifier(c, spec.variants);
        if (!t) {
          result = std::unexpected(t.error());
          break;
        }
        tag = *t;
        continue;
      }
      // next_key has just read the key, so the slice runs from its opening quote to its closing
      // quote, escapes included.
      const std::string_view key_json = c.slice(c.key_start(), c.index());
      result = c.colon();
      if (!result) break;
      c.skip_ws();
      const std::size_t vs = c.index();
      // A full check here, because the kept bytes are re-read later by a buffered cursor whose
      // errors carry no position.
      result = c.skip(true);
      if (!result) break;
      members.push_back(Member{key_json, c.slice(vs, c.index())});
    }
    // A missing tag is reported only when no earlier error happened.
    if (result && !tag) result = std::unexpected(Error::missing_field(spec.tag_key));
    // If this succeeds, result was a success, so the tag is set and the dereference below holds.
    if (auto r = c.close_map(std::move(result)); !r) return r;
    // rest refers to the storage of members, which stays alive until variant returns.
    Value rest = Access::members(&c, members.data(), members.size());
    return variant(*tag, rest);
  }
  // The array form needs the tag as its first element; an empty array is a missing tag field.
  if (ch == '[') {
    if (auto r = c.enter(); !r) return r;
    c.eat();
    SmallVec<std::string_view> elements;
    std::optional<std::size_t> tag;
    bool first = true;
    Result<void> result;
    auto has = c.has_next_element(first);
    if (!has) {
      result = std::unexpected(has.error());
    } else if (!*has) {
      result = std::unexpected(Error::missing_field(spec.tag_key));
    } else {
      auto t = variant_identifier(c, spec.variants);
      if (!t) {
        result = std::unexpected(t.error());
      } else {
        tag = *t;
        for (;;) {
          auto more = c.has_next_element(first);
          if (!more) {
            result = std::unexpected(more.error());
            break;
          }
          if (!*more) break;
          const std::size_t vs = c.index();
          result = c.skip(true);
          if (!result) break;
          elements.push_back(c.slice(vs, c.index()));
        }
      }
    }
    // The loop has read every element up to the closing bracket before this call.
    if (auto r = c.close_seq(std::move(result), 0); !r) return r;
    Value rest = Access::elements(&c, elements.data(), elements.size());
    return variant(*tag, rest);
  }
  // Neither object nor array: refused by type, with the text or buffered wording.
  if (c.buffered()) return std::unexpected(invalid_type(found_at(c), spec.expecting));
  return std::unexpected(c.peek_invalid_type(spec.expecting));
}

Result<void> Value::read_adjacently_tagged(const AdjacentEnumSpec& spec,
                                           detail::FunctionRef<Result<void>(std::size_t, Value*)> variant) {
  consumed_ = true;
  if (source_.kind != SourceKind::Cursor) return std::unexpected(list_invalid_type(source_.kind == SourceKind::Members, spec.expecting));
  // Variant names as a span for the identifier reader, without allocating for
  // the usual few variants.
  std::array<std::string_view, 16> small_names;
  std::vector<std::string_view> many_names;
  std::span<const std::string_view> names;
  // Up to 16 names are copied into the stack array; more go to the vector.
  if (spec.variants.size() <= small_names.size()) {
    for (std::size_t k = 0; k < spec.variants.size(); ++k) small_names[k] = spec.variants[k].name;
    names = std::span<const std::string_view>(small_names.data(), spec.variants.size());
  } else {
    for (const auto& v : spec.variants) many_names.push_back(v.name);
    names = many_names;
  }
  // With type name Shape and display name Dot this gives "unit variant Shape::Dot".
  auto unit_expect = [&](std::size_t k) {
    return "unit variant " + std::string(spec.type_name) + "::" + std::string(spec.variants[k].display_name);
  };
  Cursor& c = *source_.cursor;
  // Reads the content of variant `k` where the cursor stands.
  auto content_at = [&](Cursor& cc, std::size_t k) -> Result<void> {
    if (spec.variants[k].unit) {
      // A unit variant's content must be null; the callback gets no Value.
      if (auto r = unit_content(cc, unit_expect(k)); !r) return r;
      return variant(k, nullptr);
    }
    Value cv = Access::at(&cc);
    if (auto r = variant(k, &cv); !r) return r;
    // If the callback left the value unread, it is skipped so that the cursor still ends just past
    // it.
    if (!Access::consumed(cv)) return cc.skip(false);
    return {};
  };
  // A buffered cursor takes a string or an index; the text takes "name" or {"name":null}.
  auto tag_at = [&]() -> Result<std::size_t> {
    if (c.buffered()) return variant_identifier(c, names);
    return enum_tag_text(c, names);
  };

  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch == '{') {
    if (auto r = c.enter(); !r) return r;
    c.eat();
    bool first = true;
    enum class Key { None, Tag, Content };
    // Next key that is the tag or the content, skipping the others.
    auto relevant = [&]() -> Result<Key> {
      for (;;) {
        auto key = c.next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) return Key::None;
        if (**key == spec.tag_key) return Key::Tag;
        if (**key == spec.content_key) return Key::Content;
        // The values of other keys are only passed over, not fully checked.
        if (auto r = c.colon(); !r) return std::unexpected(r.error());
        if (auto r = c.skip(false); !r) return std::unexpected(r.error());
      }
    };
    // Once tag and content are both read, the rest of the object may hold neither of them again.
    // An error from reading further keys, or a duplicate, takes the place of ret.
    auto after_both = [&](Result<void> ret) -> Result<void> {
      auto k3 = relevant();
      if (!k3) return std::unexpected(k3.error());
      if (*k3 == Key::Tag) return std::unexpected(Error::duplicate_field(spec.tag_key));
      if (*k3 == Key::Content) return std::unexpected(Error::duplicate_field(spec.content_key));
      return ret;
    };
    // Tag first: the content is read in place, and if it is absent only a unit variant is
    // accepted. Content first: its bytes are kept, the tag is then required, and the kept bytes
    // are read once the variant is known.
    auto body = [&]() -> Result<void> {
      auto k1 = relevant();
      if (!k1) return std::unexpected(k1.error());
      if (*k1 == Key::None) return std::unexpected(Error::missing_field(spec.tag_key));
      if (*k1 == Key::Tag) {
        if (auto r = c.colon(); !r) return r;
        auto tag = tag_at();
        if (!tag) return std::unexpected(tag.error());
        auto k2 = relevant();
        if (!k2) return std::unexpected(k2.error());
        if (*k2 == Key::Tag) return std::unexpected(Error::duplicate_field(spec.tag_key));
        if (*k2 == Key::None) {
          // {"t":"A"} is accepted when A is a unit variant.
          if (spec.variants[*tag].unit) return variant(*tag, nullptr);
          return std::unexpected(Error::missing_field(spec.content_key));
        }
        if (auto r = c.colon(); !r) return r;
        if (auto r = content_at(c, *tag); !r) return r;
        return after_both({});
      }
      // The content came first: keep its bytes until the tag is known.
      if (auto r = c.colon(); !r) return r;
      c.skip_ws();
      const std::size_t vs = c.index();
      // A full check, because the kept bytes are re-read by a buffered cursor whose errors carry
      // no position.
      if (auto r = c.skip(true); !r) return r;
      const std::string_view content = c.slice(vs, c.index());
      auto k2 = relevant();
      if (!k2) return std::unexpected(k2.error());
      if (*k2 == Key::Content) return std::unexpected(Error::duplicate_field(spec.content_key));
      if (*k2 == Key::None) return std::unexpected(Error::missing_field(spec.tag_key));
      if (auto r = c.colon(); !r) return r;
      auto tag = tag_at();
      if (!tag) return std::unexpected(tag.error());
      // Errors from this re-read carry no position of their own; close_map positions them at the
      // outer cursor.
      Cursor cc(content, true);
      Result<void> ret = content_at(cc, *tag);
      return after_both(std::move(ret));
    };
    Result<void> result = body();
    return c.close_map(std::move(result));
  }
  // The array form is exactly [tag, content]: no elements gives invalid length 0, one element
  // gives invalid length 1. With two elements consumed, a third is trailing characters in the text
  // and an invalid length when buffered.
  if (ch == '[') {
    if (auto r = c.enter(); !r) return r;
    c.eat();
    bool first = true;
    auto body = [&]() -> Result<void> {
      auto has = c.has_next_element(first);
      if (!has) return std::unexpected(has.error());
      if (!*has) return std::unexpected(Error::invalid_length(0, spec.expecting));
      auto tag = variant_identifier(c, names);
      if (!tag) return std::unexpected(tag.error());
      has = c.has_next_element(first);
      if (!has) return std::unexpected(has.error());
      if (!*has) return std::unexpected(Error::invalid_length(1, spec.expecting));
      return content_at(c, *tag);
    };
    Result<void> result = body();
    return c.close_seq(std::move(result), 2);
  }
  if (c.buffered()) return std::unexpected(invalid_type(found_at(c), spec.expecting));
  return std::unexpected(c.peek_invalid_type(spec.expecting));
}

Result<void> Value::ignore_unit_content() {
  consumed_ = true;
  // For a unit variant whose rest is an element list, any element left over is an invalid length:
  // three leftovers give length 3. A list of members is accepted whatever it holds.
  if (source_.kind == SourceKind::Elements && source_.count > 0) {
    return std::unexpected(Error::invalid_length(source_.count, detail::expected_in_seq(0)));
  }
  if (source_.kind == SourceKind::Cursor) return source_.cursor->skip(false);
  return {};
}

}  // namespace wsproto::json
