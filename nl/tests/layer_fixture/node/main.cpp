#include "bytes.hpp"
#include "keeper/keeper.hpp"
