#include "platform/updater/common/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string_view>
#include <system_error>

#include "base/core/named_thread.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/system/windows/windows_handle.h"
#include "platform/system/windows/windows_text.h"
#else
#include <unistd.h>
#endif

namespace nyra::updater {
namespace fs = std::filesystem;

void PackageBuffer::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto used = static_cast<std::size_t>(size_ % kBlockBytes);
    if (used == 0) blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kBlockBytes));
    const auto take = std::min(bytes.size(), kBlockBytes - used);
    std::memcpy(blocks_.back().get() + used, bytes.data(), take);
    size_ += take;
    bytes = bytes.subspan(take);
  }
}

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
#ifdef _WIN32
  // No mkdtemp here: a random name, and creating it fails when it exists. The user's temporary
  // folder is private to the user already.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = "nyra-nc-update-";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    const auto path = parent / name;
    if (::CreateDirectoryW(path.wstring().c_str(), nullptr)) return TempFolder(path);
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return fail("cannot create a temporary folder: " + system::windows_error_text(::GetLastError()));
#else
  std::string pattern = (parent / "nyra-nc-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("cannot create a temporary folder: " + os_error_text(errno));
  }
  return TempFolder(fs::path(pattern));
#endif
}

TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
  if (this != &other) {
    TempFolder dropped(std::move(*this));
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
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
    if (reader->next == reader->pieces.size()) return 0;
    const auto piece = reader->pieces[reader->next++];
    *buffer = piece.data();
    return static_cast<la_ssize_t>(piece.size());
  }
};

// A file made new for the installer: creating it fails when anything, a link included, is there.
class NewFile {
 public:
  static Result<NewFile> create(const fs::path& path) {
#ifdef _WIN32
    const HANDLE handle = ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr,
                                        CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return fail("cannot create the installer: " + system::windows_error_text(::GetLastError()));
    }
    return NewFile(system::WindowsHandle(handle));
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return fail("cannot create the installer: " + os_error_text(errno));
    return NewFile(fd);
#endif
  }
#ifdef _WIN32
  NewFile(NewFile&& other) noexcept : file_(std::move(other.file_)) {}
#else
  NewFile(NewFile&& other) noexcept : file_(std::exchange(other.file_, -1)) {}
#endif
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile() { (void)close(); }

  Result<> write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
#ifdef _WIN32
      const auto take = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
      DWORD written = 0;
      if (!::WriteFile(file_.get(), bytes.data(), take, &written, nullptr)) {
        return fail("cannot write the installer: " + system::windows_error_text(::GetLastError()));
      }
#else
      const auto written = ::write(file_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return fail("cannot write the installer: " + os_error_text(errno));
      }
#endif
      bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
  }

  Result<> close() {
#ifdef _WIN32
    if (!file_.valid()) return {};
    system::WindowsHandle closing = std::move(file_);
    if (!::CloseHandle(closing.release())) return fail("cannot write the installer");
#else
    if (file_ < 0) return {};
    if (::close(std::exchange(file_, -1)) != 0) return fail("cannot write the installer");
#endif
    return {};
  }

 private:
#ifdef _WIN32
  using Handle = system::WindowsHandle;
#else
  using Handle = int;
#endif
  explicit NewFile(Handle file) : file_(std::move(file)) {}
  Handle file_;
};

// Writes the current entry's data; holes in it come out as zeros.
Result<> extract_program(archive* a, const fs::path& program, std::uint64_t max_bytes) {
  auto file = NewFile::create(program);
  if (!file) return std::unexpected(file.error());
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::uint64_t total = 0;
  while (true) {
    const auto got = archive_read_data(a, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) return fail("the package is damaged");
    total += static_cast<std::uint64_t>(got);
    if (total > max_bytes) return fail("the installer is larger than an update may be");
    if (auto written = file->write({buffer.data(), static_cast<std::size_t>(got)}); !written) {
      return written;
    }
  }
  return file->close();
}

// A name an archive gives its program, as a file name in the installer's folder.
bool usable_name(const fs::path& name) {
  if (name.empty() || name == "." || name == "..") return false;
#ifdef _WIN32
  // A colon would name a stream of another file, not a file.
  if (name.native().find(L':') != std::wstring::npos) return false;
#endif
  return true;
}

Result<fs::path> extract_from_archive(const PackageBuffer& package, const fs::path& folder,
                                      std::uint64_t max_bytes) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return fail("libarchive cannot start");
#ifdef _WIN32
  constexpr const char* kNotOurs = "the package is not a zip archive";
  archive_read_support_format_zip(a.get());
#else
  constexpr const char* kNotOurs = "the package is not a gzip tar";
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
#endif
  PieceReader reader{package.pieces()};
  if (archive_read_open(a.get(), &reader, nullptr, &PieceReader::read, nullptr) != ARCHIVE_OK) {
    return fail(kNotOurs);
  }

  fs::path program;
  while (true) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return fail(kNotOurs);
#ifndef _WIN32
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return fail("the package is not gzip-compressed");
    }
#endif
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) continue;
    const char* path = archive_entry_pathname(entry);
    const auto name = path ? fs::path(path).filename() : fs::path();
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr || !usable_name(name)) {
      return fail("the package holds something other than one program");
    }
    if (!program.empty()) return fail("the package holds more than one program");
    program = folder / name;
    if (auto written = extract_program(a.get(), program, max_bytes); !written) {
      return std::unexpected(written.error());
    }
  }
  if (program.empty()) return fail("the package holds no program");
  return program;
}

#ifdef _WIN32
bool starts_with(const PackageBuffer& package, std::string_view magic) {
  const auto pieces = package.pieces();
  if (pieces.empty() || pieces.front().size() < magic.size()) return false;
  return std::memcmp(pieces.front().data(), magic.data(), magic.size()) == 0;
}

// A package that is the installer program itself.
Result<fs::path> write_bare_program(const PackageBuffer& package, const fs::path& folder,
                                    std::uint64_t max_bytes) {
  if (package.size() > max_bytes) return fail("the installer is larger than an update may be");
  const auto program = folder / kBareInstallerName;
  auto file = NewFile::create(program);
  if (!file) return std::unexpected(file.error());
  for (const auto piece : package.pieces()) {
    if (auto written = file->write(piece); !written) return std::unexpected(written.error());
  }
  if (auto closed = file->close(); !closed) return std::unexpected(closed.error());
  return program;
}
#endif

}  // namespace

Result<UnpackedInstaller> unpack_installer(const PackageBuffer& package, const fs::path& parent,
                                           std::uint64_t max_bytes) {
  auto folder = TempFolder::create(parent);
  if (!folder) return std::unexpected(folder.error());
#ifdef _WIN32
  Result<fs::path> program = fail("the package is neither a zip archive nor a program");
  if (starts_with(package, "PK\x03\x04")) {
    program = extract_from_archive(package, folder->path(), max_bytes);
  } else if (starts_with(package, "MZ")) {
    program = write_bare_program(package, folder->path(), max_bytes);
  }
#else
  auto program = extract_from_archive(package, folder->path(), max_bytes);
#endif
  if (!program) return std::unexpected(program.error());
  return UnpackedInstaller{std::move(*folder), std::move(*program)};
}

std::vector<std::string> installer_arguments(std::uint64_t wait_pid, const fs::path& restart) {
  return {"--passive", "--wait-pid", std::to_string(wait_pid), "--restart", restart.string()};
}

}  // namespace nyra::updater
