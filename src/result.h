#pragma once

#include <string>
#include <utility>
#include <variant>

namespace skarrow {

// A failure carries one message meant for the player (or for standard error).
struct Error {
  std::string message;
};

// Success with a value, or an Error. Kept tiny on purpose: C++20 has no std::expected.
template <class T>
class [[nodiscard]] Result {
 public:
  Result() : v_(Error{}) {}  // (Asio wants default-constructible results)
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status Ok() {
  return Unit{};
}

}  // namespace skarrow
