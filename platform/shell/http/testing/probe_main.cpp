// nyra_shell_http_probe: the browser shell with a tiny page and three commands, for trying the
// page-side library against a real shell without the application.
//   echo  {…}                            → the arguments
//   noop  {}                             → null
//   emit  {"event", "payload", "count"}  → null, after sending the event `count` times
// It prints the address to open and runs until the control route's "quit" or Ctrl-C.
#include <cstdio>
#include <iostream>

#include "platform/shell/http/testing/control.h"
#include "platform/shell/testing/probe.h"

namespace {

using namespace nyra::shell;

constexpr char kPage[] =
    "<!doctype html><meta charset=utf-8><title>Nyra NC shell probe</title>"
    "<p id=out>…</p><script>"
    "const token = new URLSearchParams(location.hash.slice(1)).get('token');"
    "fetch('/ipc', {method: 'POST', headers: {'Content-Type': 'application/json',"
    " 'X-Nyra-Token': token}, body: JSON.stringify({id: 1, cmd: 'echo', args: {hello: 1}})})"
    ".then(r => r.json()).then(j => { out.textContent = JSON.stringify(j); });"
    "</script>";

}  // namespace

int main() {
  Context context = nyra::shell::testing::probe_context(kPage);

  Builder builder;
  builder.invoke_handler([](App& app, const Call& call) {
    if (call.name == "echo") return call.reply.resolve(call.args), true;
    if (call.name == "noop") return call.reply.resolve(nullptr), true;
    if (call.name == "emit") {
      const int count = call.args.value("count", 1);
      for (int i = 0; i < count; ++i) {
        (void)app.emit(call.args.value("event", "probe"), call.args.value("payload", Json()));
      }
      return call.reply.resolve(nullptr), true;
    }
    return false;
  });

  nyra::shell::http::ControlOps ops;
  ops.add("quit", [](nyra::shell::http::HttpShell& shell, const Json&) -> nyra::Result<Json> {
    if (auto done = shell.app().request_exit(0); !done) return std::unexpected(done.error());
    return Json(nullptr);
  });
  nyra::shell::http::HttpOptions options;
  options.control = ops.handler();
  nyra::shell::http::HttpShell shell(std::move(options));
  if (auto built = shell.build(std::move(builder), std::move(context)); !built) {
    std::cerr << built.error().message << "\n";
    return 1;
  }
  std::cout << shell.address() << std::endl;
  finish_process(shell.run());
}
