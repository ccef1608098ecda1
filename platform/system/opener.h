// Opening an address with the system's handler for it: a web page in the default browser, a page
// of the system settings.
//
// Windows hands any address to ShellExecute; the Linux implementation (linux/linux_opener.h) hands
// web addresses to xdg-open and maps the "ms-settings:" pages it knows to the desktop's own
// settings programs. The program only opens addresses of its own, never one from the page.
#pragma once

#include <string_view>

#include "base/core/error.h"

namespace nyra::system {

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens `address`; fails with the opener's own sentence. Returns once the handler has taken the
  // address over (bounded: a handler still running after a short wait counts as having opened it).
  // Thread: any; real-time safe: no.
  virtual Result<> open_url(std::string_view address) const = 0;
};

}  // namespace nyra::system
