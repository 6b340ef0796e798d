#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "util/exit_codes.hpp"
#include "util/log.hpp"

namespace nl {

// A failure that ends a command with `code` (see exit_codes.hpp).
class CommandError : public std::runtime_error {
 public:
  CommandError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Runs a command to its exit code: a failure's reason becomes one line on standard error.
template <typename Command>
int run_command(Command&& command) {
  try {
    return command();
  } catch (const CommandError& e) {
    log::err(e.what());
    return e.code();
  } catch (const std::exception& e) {
    log::err(e.what());
    return exit_code::kFailure;
  }
}

}  // namespace nl
