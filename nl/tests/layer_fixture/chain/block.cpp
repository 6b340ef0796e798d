#include "rpc/rpc_errors.hpp"
