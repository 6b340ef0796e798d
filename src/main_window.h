#pragma once

// The game's one window, as the platform layer is asked to build it.

#include <string>
#include <utility>

#include "platform/window.h"
#include "product.h"

namespace skarrow {

inline platform::WindowOptions main_window_options(bool automation, std::string dev_server_url) {
  return {
      .config = {.label = "main",
                 .title = kProductName,
                 .page = "index.html",
                 .width = 1280,
                 .height = 840,
                 .min_width = 900,
                 .min_height = 600},
      .application = {kProductName, kVersionMajor, kVersionMinor, kVersionPatch},
      .automation = automation,
      .dev_server_url = std::move(dev_server_url),
  };
}

}  // namespace skarrow
