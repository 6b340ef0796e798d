#include "chain/block.hpp"
// #include "http/http_server.hpp"
#include "net/peer_network.hpp"
