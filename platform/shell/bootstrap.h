// The script the window shell injects at document start in the page's main frame: the page-side
// library finds the transport through it. Its SHA-256 is the context's global script hash.
#pragma once

#include <string_view>

namespace nyra::shell {

inline constexpr std::string_view kBootstrapScript =
    "window.__nyraShell = { transport: \"webkit\", queue: [], handler: null, "
    "receive(m) { if (this.handler) this.handler(m); else this.queue.push(m); } };";

}  // namespace nyra::shell
