// Records: one reading rule for every shape a record comes in. A record's
// members come from one of four sources (an object or an array in the text,
// the collected members of an internally tagged message, the collected
// elements of its array form); the sources differ only in where a member's key
// and value stand and in how the container is closed, so one loop applies the
// rules (unknown keys skipped, duplicates refused, optional fields absent or
// null, required fields missing) to all of them.
#include <cstdint>
#include <optional>
#include <string>

#include "json_read.hpp"
#include "support/check.hpp"

namespace wsproto::json {

using detail::Access;
using detail::Cursor;
using detail::Member;
using detail::SourceKind;
using C = Error::Code;

namespace {

using FieldFn = detail::FunctionRef<Result<void>(std::size_t, Value&)>;

// What a source offers next: the end of the record, a member whose key names
// no field (to be dropped), or the member of field `index`.
struct Next {
  enum class What : std::uint8_t { End, Unknown, Field } what = What::End;
  std::size_t index = 0;
};

bool skips_null(const FieldSpec& f) { return f.optional && !f.null_is_value; }

std::optional<std::size_t> find_field(std::span<const FieldSpec> fields, std::string_view key) {
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (fields[k].name == key) return k;
  }
  return std::nullopt;
}

Next by_key(std::span<const FieldSpec> fields, std::string_view key) {
  if (auto k = find_field(fields, key)) return {Next::What::Field, *k};
  return {Next::What::Unknown, 0};
}

// Calls the field reader on a collected value, with null meaning absent for an
// optional field.
Result<void> read_collected(std::string_view bytes, bool optional, std::size_t k, FieldFn field) {
  Cursor fc(bytes, true);
  if (optional && fc.skip_ws() == 'n') return {};
  Value fv = Access::at(&fc);
  return field(k, fv);
}

// The same for a value in the text, which is skipped when its reader left it.
Result<void> read_in_text(Cursor& c, bool optional, std::size_t k, FieldFn field) {
  if (optional && c.skip_ws() == 'n') {
    c.eat();
    return c.ident("ull");
  }
  Value fv = Access::at(&c);
  if (auto r = field(k, fv); !r) return r;
  if (!Access::consumed(fv)) return c.skip(false);
  return {};
}

// The members of an object in the text, from after its opening brace.
class TextObject {
 public:
  static constexpr bool kPositional = false;
  TextObject(Cursor& c, std::span<const FieldSpec> fields) : c_(c), fields_(fields) {}

  Result<Next> next() {
    auto key = c_.next_key(first_);
    if (!key) return std::unexpected(key.error());
    if (!*key) return Next{};
    return by_key(fields_, **key);
  }
  Result<void> drop() {
    if (auto r = c_.colon(); !r) return r;
    return c_.skip(false);
  }
  Result<void> read(std::size_t k, FieldFn field) {
    if (auto r = c_.colon(); !r) return r;
    return read_in_text(c_, skips_null(fields_[k]), k, field);
  }
  Result<void> close(Result<void> result) {
    return c_.close_map(std::move(result));
  }

 private:
  Cursor& c_;
  std::span<const FieldSpec> fields_;
  bool first_ = true;
};

// The elements of an array in the text, from after its opening bracket: one
// per field, in order. Elements past the last field are left for close().
class TextArray {
 public:
  static constexpr bool kPositional = true;
  TextArray(Cursor& c, std::span<const FieldSpec> fields) : c_(c), fields_(fields) {}

  Result<Next> next() {
    if (k_ == fields_.size()) return Next{};
    auto has = c_.has_next_element(first_);
    if (!has) return std::unexpected(has.error());
    if (!*has) return Next{};
    return Next{Next::What::Field, k_++};
  }
  Result<void> drop() { return {}; }
  Result<void> read(std::size_t k, FieldFn field) { return read_in_text(c_, skips_null(fields_[k]), k, field); }
  Result<void> close(Result<void> result) {
    return c_.close_seq(std::move(result), fields_.size());
  }

 private:
  Cursor& c_;
  std::span<const FieldSpec> fields_;
  bool first_ = true;
  std::size_t k_ = 0;
};

// The collected members of an internally tagged message (the tag taken out).
class CollectedMembers {
 public:
  static constexpr bool kPositional = false;
  CollectedMembers(const Member* members, std::size_t n, std::span<const FieldSpec> fields)
      : members_(members), n_(n), fields_(fields) {}

  Result<Next> next() {
    if (m_ == n_) return Next{};
    current_ = &members_[m_++];
    return by_key(fields_, detail::member_key(*current_, scratch_));
  }
  Result<void> drop() { return {}; }
  Result<void> read(std::size_t k, FieldFn field) {
    return read_collected(current_->value, skips_null(fields_[k]), k, field);
  }
  Result<void> close(Result<void> result) { return result; }

 private:
  const Member* members_;
  std::size_t n_;
  std::span<const FieldSpec> fields_;
  std::size_t m_ = 0;
  const Member* current_ = nullptr;
  std::string scratch_;
};

// The collected elements after the tag of an internally tagged message in its
// array form.
class CollectedElements {
 public:
  static constexpr bool kPositional = true;
  CollectedElements(const std::string_view* elements, std::size_t n, std::span<const FieldSpec> fields)
      : elements_(elements), n_(n), fields_(fields) {}

  Result<Next> next() {
    if (k_ == n_ || k_ == fields_.size()) return Next{};
    return Next{Next::What::Field, k_++};
  }
  Result<void> drop() { return {}; }
  Result<void> read(std::size_t k, FieldFn field) {
    return read_collected(elements_[k], skips_null(fields_[k]), k, field);
  }
  Result<void> close(Result<void> result) {
    if (result && n_ > fields_.size()) {
      return std::unexpected(Error::invalid_length(n_, detail::expected_in_seq(fields_.size())));
    }
    return result;
  }

 private:
  const std::string_view* elements_;
  std::size_t n_;
  std::span<const FieldSpec> fields_;
  std::size_t k_ = 0;
};

// The record rules over the members of one source.
template <class Source>
Result<void> read_members(Source& source, const RecordSpec& spec, FieldFn field) {
  const auto& fields = spec.fields;
  std::uint64_t seen = 0;
  for (;;) {
    auto next = source.next();
    if (!next) return std::unexpected(next.error());
    if (next->what == Next::What::End) break;
    if (next->what == Next::What::Unknown) {
      if (auto r = source.drop(); !r) return r;
      continue;
    }
    const std::size_t k = next->index;
    const std::uint64_t bit = std::uint64_t{1} << k;
    if (seen & bit) return std::unexpected(Error::duplicate_field(fields[k].name));
    seen |= bit;
    if (auto r = source.read(k, field); !r) return r;
  }
  // The first required field not given: by name, or in the array form by the
  // number of elements it would have taken.
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (fields[k].optional || (seen & (std::uint64_t{1} << k))) continue;
    if constexpr (Source::kPositional) {
      return std::unexpected(Error::invalid_length(
          k, std::string(spec.expecting) + " with " + detail::elements_text(spec.fields.size())));
    } else {
      return std::unexpected(Error::missing_field(fields[k].name));
    }
  }
  return {};
}

template <class Source>
Result<void> read_from(Source source, const RecordSpec& spec, FieldFn field) {
  Result<void> result = read_members(source, spec, field);
  return source.close(std::move(result));
}

}  // namespace

Result<void> Value::read_record(const RecordSpec& spec, FieldFn field) {
  consumed_ = true;
  CORVIND_CHECK(spec.fields.size() <= 64, "records have at most 64 fields");
  switch (source_.kind) {
    case SourceKind::Members:
      return read_from(CollectedMembers(source_.members, source_.count, spec.fields), spec, field);
    case SourceKind::Elements:
      if (!spec.array_form) return std::unexpected(invalid_type(Unexpected::seq(), spec.expecting));
      return read_from(CollectedElements(source_.elements, source_.count, spec.fields), spec, field);
    case SourceKind::Cursor:
      break;
  }
  Cursor& c = *source_.cursor;
  const int ch = c.skip_ws();
  if (ch == -1) return std::unexpected(c.peek_err(C::EofWhileParsingValue));
  if (ch == '{' || (ch == '[' && spec.array_form)) {
    if (auto r = c.enter(); !r) return r;
    c.eat();
    if (ch == '{') return read_from(TextObject(c, spec.fields), spec, field);
    return read_from(TextArray(c, spec.fields), spec, field);
  }
  if (c.buffered()) return std::unexpected(invalid_type(detail::found_at(c), spec.expecting));
  if (!spec.array_form) return std::unexpected(c.any_invalid_type(spec.expecting));
  return std::unexpected(c.peek_invalid_type(spec.expecting));
}

}  // namespace wsproto::json
