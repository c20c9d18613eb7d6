// Internals of the JSON reader and writer that json.hpp must show the compiler
// but callers must not use: the callback reference of the reader, where a
// `Value` reads from, and the number forms behind the writer's f32 and the
// "floating point `{}`" error texts. Any thread; nothing here has state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace wsproto::json::detail {

// A non-owning reference to a callable, for the callbacks of the reader (which
// never outlive the call they are passed to).
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F&& f) {  // NOLINT(google-explicit-constructor)
    using T = std::remove_reference_t<F>;
    if constexpr (std::is_function_v<T> || std::is_pointer_v<std::remove_cv_t<T>>) {
      // A plain function: keep its address rather than the address of a temporary.
      fn_ = reinterpret_cast<void (*)()>(static_cast<R (*)(A...)>(f));
      call_ = [](Target t, A... a) -> R {
        return reinterpret_cast<R (*)(A...)>(t.fn)(std::forward<A>(a)...);
      };
    } else {
      obj_ = const_cast<void*>(static_cast<const void*>(std::addressof(f)));
      call_ = [](Target t, A... a) -> R { return std::invoke(*static_cast<T*>(t.obj), std::forward<A>(a)...); };
    }
  }
  R operator()(A... a) const { return call_(Target{obj_, fn_}, std::forward<A>(a)...); }

 private:
  struct Target {
    void* obj;
    void (*fn)();
  };
  void* obj_ = nullptr;
  void (*fn_)() = nullptr;
  R (*call_)(Target, A...);
};

class Cursor;
struct Member;
struct Access;

// Where a `Value` reads from: the running tokenizer (the text itself, or a
// byte range collected earlier), or the members or elements collected from an
// internally tagged message, which are offered to the variant's reader whole.
struct ValueSource {
  enum class Kind : std::uint8_t { Cursor, Members, Elements };
  Kind kind = Kind::Cursor;
  Cursor* cursor = nullptr;
  const Member* members = nullptr;
  const std::string_view* elements = nullptr;
  std::size_t count = 0;
};

// The f32 form: shortest digits that read back to the same f32; plain notation
// with at least one fractional digit when the leading digit's power of ten is in
// -6..12 (0.0, -0.0, 12.5, 1000000000000.0, 0.000001), else d[.ddd]e±x
// (1e+13, 1.5e-7); NaN and infinities as null.
void append_f32(std::string& out, float v);
// The "floating point `{}`" form of a number found in input: shortest digits,
// ".0" on whole values, exponent outside 1e-5..1e16 (1.0, 1e300, 1.5e-7).
std::string format_found_float(double v);

}  // namespace wsproto::json::detail
