/*
 * Answers the page's two update calls by running each command as a task on the runtime. The
 * spawning function builds the host and hands it to the coroutine along with a copy of the reply.
 * An error the command returns rejects with its own message, while the fault handler, holding
 * another copy of the reply, rejects with a fixed sentence.
 */
#include "src/updates/update_rows.h"

#include <memory>

namespace nyra::updates {
namespace {

// The host lives as long as the task that uses it.
Task<> answer_check(std::shared_ptr<AppUpdateHost> host, Runtime& runtime, shell::Reply reply) {
  auto answer = co_await check_nc_update(runtime, *host);
  if (!answer) {
    reply.reject(answer.error().message);
  } else {
    // Parsing turns the text into a JSON value, so the page gets null or an object and not a
    // string.
    reply.resolve(shell::Json::parse(to_json(*answer)));
  }
}

Task<> answer_install(std::shared_ptr<AppUpdateHost> host, Runtime& runtime,
                      AppOperations& operations, shell::Reply reply) {
  auto answer = co_await install_nc_update(runtime, *host, operations);
  if (!answer) reply.reject(answer.error().message);
}

}  // namespace

void spawn_check_nc_update(shell::App& app, Runtime& runtime, ReleaseInstance release,
                           shell::Reply reply) {
  auto host = std::make_shared<AppUpdateHost>(app, std::move(release));
  runtime.spawn(answer_check(std::move(host), runtime, reply),
                [reply](const std::string&) { reply.reject(std::string(kCannotCheck)); });
}

void spawn_install_nc_update(shell::App& app, Runtime& runtime, ReleaseInstance release,
                             shell::Reply reply) {
  auto host = std::make_shared<AppUpdateHost>(app, std::move(release));
  // The task keeps only this reference, so the managed state must outlive it.
  auto& operations = app.state<AppOperations>();
  runtime.spawn(answer_install(std::move(host), runtime, operations, reply),
                [reply](const std::string&) { reply.reject(std::string(kNotInstalled)); });
}

}  // namespace nyra::updates
