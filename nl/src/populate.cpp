#include "populate.hpp"

#include "exit_codes.hpp"
#include "log.hpp"

namespace nl {

int run_dev_populate(const PopulateOptions&) {
  log::err("dev populate is not available yet");
  return exit_code::kFailure;
}

}  // namespace nl
