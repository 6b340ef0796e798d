#pragma once

// A platform header that reaches back into the core: the layer check must reject it.

#include "platform/process.h"
#include "result.h"
#include "settings.h"
