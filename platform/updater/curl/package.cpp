/*
 * Holds a downloaded package in memory, unpacks the one program it contains into a new temporary
 * folder and starts that program as a process of its own. PackageBuffer collects the bytes in
 * blocks, PieceReader hands them to libarchive without copying them together, and extract_program
 * writes the result to disk within a limit. The TempFolder owns the files throughout: any failure
 * on the way deletes them, and success passes the ownership to the caller, who has to keep it for
 * as long as the program is needed.
 */
#include "platform/updater/curl/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/core/named_thread.h"

// POSIX leaves this declaration to the program; the installer is started with this process's
// environment.
extern char** environ;

namespace nyra::updater {
namespace fs = std::filesystem;

void PackageBuffer::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // The fill of the last block follows from the size alone. With blocks of 4 bytes and 3 bytes
    // held, appending 6 puts 1 into the open block, 4 into a new one and 1 into a third.
    const auto used = static_cast<std::size_t>(size_ % kBlockBytes);
    if (used == 0) blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kBlockBytes));
    const auto take = std::min(bytes.size(), kBlockBytes - used);
    std::memcpy(blocks_.back().get() + used, bytes.data(), take);
    size_ += take;
    bytes = bytes.subspan(take);
  }
}

// The spans point into the blocks, so the buffer must outlive them. Every block but the last is
// full, and the last one is cut to the bytes really written.
std::vector<std::span<const std::uint8_t>> PackageBuffer::pieces() const {
  std::vector<std::span<const std::uint8_t>> out;
  std::uint64_t left = size_;
  for (const auto& block : blocks_) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlockBytes));
    out.emplace_back(block.get(), length);
    left -= length;
  }
  return out;
}

Result<TempFolder> TempFolder::create(const fs::path& parent) {
  std::string pattern = (parent / "nyra-nc-update-XXXXXX").string();
  // mkdtemp replaces the six X in place, so `pattern` holds the real path afterwards. The folder
  // is new and open to its owner only.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("cannot create a temporary folder: " + os_error_text(errno));
  }
  return TempFolder(fs::path(pattern));
}

TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from path has no guaranteed content, and the destructor deletes whatever path is left,
  // so it has to be emptied explicitly.
  other.path_.clear();
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    // Takes over the folder held so far and deletes it when this block ends; overwriting path_
    // directly would leave it on disk.
    TempFolder dropped(std::move(*this));
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  // A destructor must not throw, so a folder that cannot be deleted is left behind silently.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Feeds the package's blocks to libarchive one by one.
struct PieceReader {
  std::vector<std::span<const std::uint8_t>> pieces;
  std::size_t next = 0;

  static la_ssize_t read(archive*, void* self, const void** buffer) {
    auto* reader = static_cast<PieceReader*>(self);
    // Returning 0 tells libarchive that the data has ended.
    if (reader->next == reader->pieces.size()) return 0;
    const auto piece = reader->pieces[reader->next++];
    *buffer = piece.data();
    return static_cast<la_ssize_t>(piece.size());
  }
};

// write may take only part of the data or be interrupted by a signal, so the loop goes on until
// nothing is left.
Result<> write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const auto written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write the installer: " + os_error_text(errno));
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

Result<> extract_program(archive* a, const fs::path& program, std::uint64_t max_bytes) {
  // O_EXCL makes the open fail if the name already exists, and mode 0700 makes the file executable
  // for its owner alone.
  const int fd =
      ::open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return fail("cannot create the installer: " + os_error_text(errno));
  std::uint64_t total = 0;
  Result<> result;
  while (result) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(a, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    // Warnings count as damage too: anything but a clean block or the end of the entry is refused.
    if (status != ARCHIVE_OK) {
      result = fail("the package is damaged");
    } else if (offset < 0 || static_cast<std::uint64_t>(offset) + size > max_bytes) {
      // The limit applies to the unpacked end position, so neither strong compression nor a gap
      // can exceed it. At a limit of 4500, a block of 512 bytes at offset 4096 would end at 4608
      // and is refused before it is written.
      result = fail("the installer is larger than an update may be");
    } else if (static_cast<std::uint64_t>(offset) != total && ::lseek(fd, offset, SEEK_SET) < 0) {
      result = fail("cannot write the installer: " + os_error_text(errno));
    } else {
      result = write_all(fd, block, size);
      // Remembers where the file position now stands; a seek is needed only when the next block
      // begins elsewhere, as in a sparse file.
      total = static_cast<std::uint64_t>(offset) + size;
    }
  }
  // Closes on every path, as the system refuses to run a program that is still open for writing. A
  // failed close is reported only if no earlier error would be hidden by it.
  if (::close(fd) != 0 && result) result = fail("cannot write the installer");
  return result;
}

}  // namespace

Result<UnpackedInstaller> unpack_installer(const PackageBuffer& package, const fs::path& parent,
                                           std::uint64_t max_bytes) {
  auto folder = TempFolder::create(parent);
  if (!folder) return std::unexpected(folder.error());

  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return fail("libarchive cannot start");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  PieceReader reader{package.pieces()};
  if (archive_read_open(a.get(), &reader, nullptr, &PieceReader::read, nullptr) != ARCHIVE_OK) {
    return fail("the package is not a gzip tar");
  }

  fs::path program;
  while (true) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return fail("the package is not a gzip tar");
    // libarchive also accepts uncompressed input without being asked to, so a plain tar would get
    // this far.
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return fail("the package is not gzip-compressed");
    }
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) continue;
    const char* path = archive_entry_pathname(entry);
    // Only the last component of the stored path is used, so "a/../../x" becomes "x" and the file
    // stays inside the new folder.
    const auto name = path ? fs::path(path).filename() : fs::path();
    // Symbolic links and devices fail the type test. Hard links are asked about separately,
    // because the file type does not reveal them.
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr || name.empty() ||
        name == "." || name == "..") {
      return fail("the package holds something other than one program");
    }
    if (!program.empty()) return fail("the package holds more than one program");
    program = folder->path() / name;
    if (auto written = extract_program(a.get(), program, max_bytes); !written) {
      return std::unexpected(written.error());
    }
  }
  if (program.empty()) return fail("the package holds no program");
  // Moving the folder out keeps its destructor from deleting the program on return.
  return UnpackedInstaller{std::move(*folder), std::move(program)};
}

std::vector<std::string> installer_arguments(int wait_pid, const fs::path& restart) {
  return {"--passive", "--wait-pid", std::to_string(wait_pid), "--restart", restart.string()};
}

// Starts the program independent of this process: in its own session, with no inherited
// descriptors and with default signal handling.
Result<> start_detached(const fs::path& program, const std::vector<std::string>& arguments,
                        const fs::path& working_folder) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());
  for (const int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Runs after the three opens, as file actions are carried out in the order they were added, and
  // closes everything above standard error.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive the start of a new program, so without these two calls the
  // installer would inherit this process's choices.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, which must not grow or change once they are taken.
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number instead of setting errno.
  if (error != 0) return fail("cannot start the installer: " + os_error_text(error));
  return {};
}

}  // namespace nyra::updater
