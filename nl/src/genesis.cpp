/*
 * Supplies two deployment settings as strings, and makes the build stop when either of them is
 * undefined.
 */
#include "genesis.hpp"

#ifndef SKARROW_SPACE
#error "SKARROW_SPACE must come from the deployment settings"
#endif
#ifndef GAME_SPONSOR
#error "GAME_SPONSOR must come from the deployment settings"
#endif

namespace nl::genesis {

std::string space() {
  return SKARROW_SPACE;
}
std::string sponsor() {
  return GAME_SPONSOR;
}

}  // namespace nl::genesis
