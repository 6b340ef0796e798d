#pragma once

#include "crypto/crypto.hpp"
