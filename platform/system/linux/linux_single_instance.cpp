/*
 * Lets one process per instance id hold an flock lease and has later starts wake that process over
 * a Unix socket. `claim` finds the folder and tries the lock; the winner binds a new socket and
 * gets a channel and a lease, while a loser connects and brings back the holder's answer. The lock
 * alone decides who is first, so `claim` removes or binds a socket only with the lock held.
 * Channel and lease are separate objects, and the channel can outlive a released lease.
 */
#include "platform/system/linux/linux_single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/core/named_thread.h"

namespace nyra::system {
namespace {

constexpr std::string_view kEventError = "Cannot create instance activation event: ";
constexpr std::string_view kLeaseError = "Cannot acquire instance lease: ";
constexpr std::string_view kActivateError = "Cannot activate existing instance: ";

std::string os_text(int error_number) { return os_error_text(error_number); }

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so one object alone closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then store -1.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Storing -1 makes a second call do nothing, which lets `release` be called twice.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A relative or empty value counts as unset: "cache" gives nothing, "/run/user/1000" is taken.
std::optional<std::filesystem::path> absolute_from(const EnvLookup& env, const char* name) {
  const char* value = env(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// A folder that is ours alone: a real directory (not a link), owned by us, closed to others.
Result<> check_private_folder(const std::filesystem::path& folder) {
  struct stat info {};
  // lstat looks at the last component itself; stat would follow a link and the next test could not
  // see it.
  if (::lstat(folder.c_str(), &info) != 0) return fail(folder.string() + ": " + os_text(errno));
  if (S_ISLNK(info.st_mode)) return fail(folder.string() + " is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return fail(folder.string() + " is not a folder");
  if (info.st_uid != ::geteuid()) return fail(folder.string() + " belongs to another user");
  // 0077 picks the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is refused.
  if ((info.st_mode & 0077) != 0) return fail(folder.string() + " is open to other users");
  return {};
}

// Creates `folder` and missing parents with mode 0700.
Result<> make_folders(const std::filesystem::path& folder) {
  // Grows the path part by part, so /home/u/.cache tries "/", "/home", "/home/u" and so on. EEXIST
  // is accepted whatever stands there, a file or a link included, and an existing folder keeps its
  // mode; callers must therefore run `check_private_folder` on the result.
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(built.string() + ": " + os_text(errno));
    }
  }
  return {};
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the closing null as well. The path must be shorter than `sun_path`; nothing here tests
  // that, `claim` does so before either use.
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

// The first instance's socket and its wake-up counter.
class LinuxActivationChannel final : public ActivationChannel {
 public:
  LinuxActivationChannel(Fd listener, Fd wake, std::filesystem::path path, dev_t device,
                         ino_t inode)
      : listener_(std::move(listener)),
        wake_(std::move(wake)),
        path_(std::move(path)),
        device_(device),
        inode_(inode) {}

  ~LinuxActivationChannel() override {
    // Remove the socket only while it is still ours: after a released lease a newer instance may
    // have bound its own at the same path.
    struct stat info {};
    // Device and inode are compared together because an inode number is unique only within one
    // file system.
    if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
      ::unlink(path_.c_str());
    }
  }

  Wait wait(std::chrono::milliseconds limit) override {
    // Two things can wake the waiter: a later start connecting to the listener, or `signal`
    // raising the eventfd counter. A limit of 0 only looks, without blocking.
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int ready;
    do {
      ready = ::poll(fds, 2, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return Wait::kFailed;
    if (ready == 0) return Wait::kTimedOut;
    if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) return Wait::kFailed;
    bool activated = false;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading an eventfd returns its count and sets it to zero, so three signals before a wait
      // leave 3 and one read clears them all.
      if (::read(wake_.get(), &count, sizeof count) == sizeof count) activated = true;
    }
    // Every pending connection is taken now, so they all make this one activation.
    for (;;) {
      // Ends once the queue is empty, because `claim` made the listener non-blocking; on a
      // blocking one this call would hang. `peer` closes at the end of each round, and that close
      // tells the other side its answer is complete.
      Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid()) break;
      ucred credentials{};
      socklen_t size = sizeof credentials;
      // The kernel supplies these credentials, not the peer. A connection from another user gets
      // no answer and is simply closed.
      if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
          credentials.uid == ::geteuid()) {
        activated = true;
        // The answer is short and the socket's buffer empty, so it goes out at once; a start
        // that has gone away only loses its answer.
        if (!answer_.empty()) {
          (void)::send(peer.get(), answer_.data(), answer_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
      }
    }
    // `kTimedOut` can come before `limit` has passed, when the only connections were ones that did
    // not count.
    return activated ? Wait::kSignalled : Wait::kTimedOut;
  }

  void set_answer(std::string answer) override { answer_ = std::move(answer); }

  Result<> signal() override {
    const std::uint64_t one = 1;
    // Adds one to the counter, which makes a poll blocked in another thread return.
    if (::write(wake_.get(), &one, sizeof one) != sizeof one) {
      return fail(std::string(kActivateError) + os_text(errno));
    }
    return {};
  }

 private:
  Fd listener_;
  Fd wake_;
  std::filesystem::path path_;
  // Identity of the socket file as `claim` saw it just after binding; the destructor compares
  // against it.
  dev_t device_;
  ino_t inode_;
  std::string answer_;  // written before the listener starts, read only by it
};

class LinuxInstanceLease final : public InstanceLease {
 public:
  explicit LinuxInstanceLease(Fd lock) : lock_(std::move(lock)) {}
  void release() override { lock_.reset(); }  // closing the last descriptor drops the flock

 private:
  Fd lock_;
};

Result<Fd> open_lock(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a link at this path an error. O_CLOEXEC matters for the lease: a program
  // started from here would otherwise inherit the descriptor and keep the flock alive after
  // `release`.
  Fd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return fail(std::string(kLeaseError) + path.string() + ": " + os_text(errno));
  struct stat info {};
  // Asks about the opened descriptor and not the path, so the file judged is the very one that
  // gets locked.
  if (::fstat(lock.get(), &info) != 0) return fail(std::string(kLeaseError) + os_text(errno));
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail(std::string(kLeaseError) + path.string() + " is not our lock file");
  }
  return lock;
}

// True when `path` is a socket of ours; an absent path is reported by errno ENOENT.
Result<bool> is_our_socket(const std::filesystem::path& path, std::string_view error) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Absence is an ordinary result: `claim` goes on to bind and `activate` keeps retrying.
    // Anything other than our own socket at the path is an error for both.
    if (errno == ENOENT) return false;
    return fail(std::string(error) + os_text(errno));
  }
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail(std::string(error) + path.string() + " is not our socket");
  }
  return true;
}

// Reads the holder's answer until it closes the connection. A holder that is stuck (its listener
// has ended) or answers nothing leaves the answer empty; the activation itself has happened.
std::string read_answer(int peer, std::chrono::steady_clock::time_point until) {
  constexpr std::size_t kMaxAnswer = 4096;
  std::string answer;
  char buffer[512];
  while (answer.size() < kMaxAnswer) {
    // Worked out anew each round, so a holder that sends a few bytes at a time cannot stretch the
    // wait past `until`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd readable{peer, POLLIN, 0};
    // A passed deadline gives a negative number, which poll takes as "wait for ever"; the floor of
    // 0 turns it into one last look.
    const int ready = ::poll(&readable, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes means the holder closed the connection, the normal end of an answer. On an error,
    // what has arrived so far is returned.
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  // The last read can overshoot: 4095 bytes held plus 512 read make 4607, cut back to 4096.
  if (answer.size() > kMaxAnswer) answer.resize(kMaxAnswer);
  return answer;
}

class LinuxSingleInstance final : public SingleInstanceObjects {
 public:
  explicit LinuxSingleInstance(LinuxSingleInstanceOptions options) : options_(std::move(options)) {
    if (!options_.env) {
      options_.env = [](const char* name) -> const char* { return std::getenv(name); };
    }
  }

  Result<InstanceClaim> claim(std::string_view instance_id) override {
    auto folder = single_instance_folder(options_.env, instance_id);
    if (!folder) return fail(std::string(kEventError) + folder.error().message);
    const std::string id(instance_id);
    const auto socket_path = *folder / (id + "-activate.sock");
    // The closing null needs a place too, hence `>=`: with the 108 bytes Linux gives `sun_path`,
    // 107 characters fit and 108 do not.
    if (socket_path.native().size() >= sizeof(sockaddr_un::sun_path)) {
      return fail(std::string(kEventError) + socket_path.string() + " is too long for a socket");
    }
    // Made before the lock, so a failure here returns without touching the lock file. The accept
    // loop in `wait` depends on SOCK_NONBLOCK.
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid()) return fail(std::string(kEventError) + os_text(errno));

    auto lock = open_lock(*folder / (id + "-instance.lock"));
    if (!lock) return std::unexpected(lock.error());
    // LOCK_NB returns at once, and EWOULDBLOCK is the one error that means somebody else holds the
    // lease. flock belongs to the open file, not the process, so two claims in one process exclude
    // each other as well.
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return fail(std::string(kLeaseError) + os_text(errno));
      auto answer = activate(socket_path);
      if (!answer) return std::unexpected(answer.error());
      return OtherInstance{std::move(*answer)};
    }

    // We hold the lease: whatever socket is left at the path belongs to an instance that ended.
    auto stale = is_our_socket(socket_path, kEventError);
    if (!stale) return std::unexpected(stale.error());
    // bind fails on a name that exists, even if nobody listens there any more, so the leftover has
    // to go first.
    if (*stale && ::unlink(socket_path.c_str()) != 0) {
      return fail(std::string(kEventError) + os_text(errno));
    }
    const sockaddr_un address = socket_address(socket_path);
    // A start that connects between bind and listen is refused; `activate` treats that as one
    // failed try and comes again.
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 16) != 0) {
      return fail(std::string(kEventError) + os_text(errno));
    }
    struct stat info {};
    if (::lstat(socket_path.c_str(), &info) != 0) {
      return fail(std::string(kEventError) + os_text(errno));
    }
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return fail(std::string(kEventError) + os_text(errno));
    // Up to here the lock was a local object, so each failed return above closed it and left the
    // lease free. Now it moves into the lease object, and the caller must keep that for as long as
    // it wants to be first.
    return FirstInstance{
        std::make_shared<LinuxActivationChannel>(std::move(listener), std::move(wake), socket_path,
                                                 info.st_dev, info.st_ino),
        std::make_unique<LinuxInstanceLease>(std::move(*lock))};
  }

 private:
  // Connects to the holder's socket (the holder may still be between its lock and its bind) and
  // reads its answer.
  Result<std::string> activate(const std::filesystem::path& socket_path) {
    const auto until = std::chrono::steady_clock::now() + options_.connect_patience;
    int last_error = 0;
    for (;;) {
      auto present = is_our_socket(socket_path, kActivateError);
      if (!present) return std::unexpected(present.error());
      if (*present) {
        // A new socket for each try; it closes itself when the try fails.
        Fd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!peer.valid()) return fail(std::string(kActivateError) + os_text(errno));
        const sockaddr_un address = socket_address(socket_path);
        if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0) {
          // The time for the answer starts only after connecting, so with the defaults a start may
          // spend up to 2000 ms on each of the two phases.
          return read_answer(peer.get(),
                             std::chrono::steady_clock::now() + options_.answer_patience);
        }
        last_error = errno;
      } else {
        last_error = ENOENT;
      }
      // Tested after the try, so even a patience of zero makes one attempt.
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fail(std::string(kActivateError) + os_text(last_error));
  }

  LinuxSingleInstanceOptions options_;
};

}  // namespace

Result<std::filesystem::path> single_instance_folder(const EnvLookup& env,
                                                     std::string_view instance_id) {
  if (auto runtime = absolute_from(env, "XDG_RUNTIME_DIR")) {
    // An unusable runtime folder is an error and not a reason to try the cache: starts that chose
    // different folders would each find a free lock and both be first.
    if (auto usable = check_private_folder(*runtime); !usable) {
      return std::unexpected(usable.error());
    }
    return *runtime;
  }
  auto cache = absolute_from(env, "XDG_CACHE_HOME");
  if (!cache) {
    const auto home = absolute_from(env, "HOME");
    if (!home)
      return fail("neither XDG_RUNTIME_DIR nor a cache folder (XDG_CACHE_HOME, HOME) is set");
    cache = *home / ".cache";
  }
  // The cache folder is shared with other programs, so the objects get a subfolder named after the
  // id, and only that one has to be private.
  const auto folder = *cache / std::string(instance_id);
  if (auto made = make_folders(folder); !made) return std::unexpected(made.error());
  // Needed even after creation succeeded, since `make_folders` also accepts what was already
  // there.
  if (auto usable = check_private_folder(folder); !usable) return std::unexpected(usable.error());
  return folder;
}

std::unique_ptr<SingleInstanceObjects> make_linux_single_instance(
    LinuxSingleInstanceOptions options) {
  return std::make_unique<LinuxSingleInstance>(std::move(options));
}

}  // namespace nyra::system
