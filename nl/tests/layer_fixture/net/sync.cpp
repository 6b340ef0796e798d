#include "rpc/rpc_dispatch.hpp"
