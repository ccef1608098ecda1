#include "src/updates/updates.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/core/fault.h"

namespace nyra::updates {
namespace {

std::unexpected<Error> refuse(std::string_view sentence) { return fail(std::string(sentence)); }

// A blocking call that ended by a fault ends the command's task the same way.
template <typename T>
T value_or_fault(BlockingResult<T> outcome) {
  if (!outcome) raise_fault(outcome.error().message);
  return std::move(*outcome);
}

// The blocking jobs are built outside the coroutines: GCC 12 mishandles lambdas that capture a
// coroutine's locals.
auto check_job(std::shared_ptr<updater::Updater> updater) {
  return [updater = std::move(updater)] { return updater->check(); };
}

auto install_job(std::shared_ptr<updater::Updater> updater, updater::UpdateDescription update,
                 UpdateHost& host) {
  return [updater = std::move(updater), update = std::move(update), &host] {
    std::uint64_t received = 0;  // this installation's own count
    return updater->download_and_install(
        update,
        [&](std::size_t length, std::optional<std::uint64_t> total) {
          received = saturating_add(received, length);
          host.send_progress({received, total});
        },
        {[&host] { host.release_instance_lease(); }});
  };
}

}  // namespace

std::string to_json(const UpdateInfo& info) {
  return "{\"version\":" + nlohmann::json(info.version).dump() +
         ",\"notes\":" + (info.notes ? nlohmann::json(*info.notes).dump() : "null") + "}";
}

std::string to_json(const std::optional<UpdateInfo>& info) {
  return info ? to_json(*info) : "null";
}

std::string to_json(const UpdateProgress& progress) {
  return "[" + std::to_string(progress.received) + "," +
         (progress.total ? std::to_string(*progress.total) : "null") + "]";
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

Task<Result<std::optional<UpdateInfo>>> check_nc_update(Runtime& runtime, UpdateHost& host) {
  auto made = host.updater();
  if (!made) co_return refuse(kNotConfigured);
  auto checked = value_or_fault(co_await runtime.blocking(check_job(std::move(*made))));
  if (!checked) co_return refuse(kCannotCheck);
  if (!*checked) co_return std::optional<UpdateInfo>();
  co_return UpdateInfo{(*checked)->version, (*checked)->notes};
}

Task<Result<>> install_nc_update(Runtime& runtime, UpdateHost& host, AppOperations& operations) {
  if (host.driver_installer_busy()) co_return refuse(kDriverBusy);
  // Every answer from here on gives the permit back first: it ends with this frame.
  Permit permit = co_await operations.acquire();

  const auto status = host.bridge_status();
  if (status.enabled || status.running) co_return refuse(kStopBridge);

  auto made = host.updater();
  if (!made) co_return refuse(kNotConfigured);
  std::shared_ptr<updater::Updater> updater = std::move(*made);
  auto checked = value_or_fault(co_await runtime.blocking(check_job(updater)));
  if (!checked) co_return refuse(kCannotCheck);
  if (!*checked) co_return refuse(kNoUpdate);
  updater::UpdateDescription update = std::move(**checked);

  auto installed =
      value_or_fault(co_await runtime.blocking(install_job(updater, std::move(update), host)));
  if (!installed) co_return refuse(kNotInstalled);

  if (*installed == updater::InstallEnd::kInstallerStarted) {
    host.end_process(std::move(permit));
  } else {
    // The new process must find the lease free, or it would hand over to this one and exit.
    host.release_instance_lease();
    host.restart(std::move(permit));
  }
  co_return Result<>{};
}

}  // namespace nyra::updates
