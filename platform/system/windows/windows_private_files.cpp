/*
 * Creates owner-only folders, writes read-only files into them and holds both open against change.
 * The usual path is create_private_folder, write_private_file, hold_folder and then hold_file on
 * the held folder; remove_folder comes last, after the held objects are gone, because their
 * handles block deletion. Both holds go through open_held, which sets the sharing and refuses
 * links. Each held object owns its own handle, and the hold lasts as long as that object.
 */
#include "platform/system/windows/windows_private_files.h"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "platform/system/held_file_reader.h"
#include "platform/system/windows/windows_handle.h"
#include "platform/system/windows/windows_text.h"

namespace nyra::system {
namespace {

constexpr std::string_view kNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Six characters out of 62 give about 56.8 billion names, so even a second try is rare; the limit
// only keeps the loop finite.
constexpr int kNameTries = 100;

std::string last_error() { return windows_error_text(::GetLastError()); }

// A protected access list with one entry: full control for the owner, inherited by everything
// made inside.
class OwnerOnly {
 public:
  // When the conversion fails the descriptor stays null, which valid() reports; callers must check
  // it before using attributes().
  OwnerOnly() {
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;OW)", SDDL_REVISION_1,
                                                           &descriptor_, nullptr);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  // The conversion allocates the descriptor with LocalAlloc, and LocalFree accepts null.
  ~OwnerOnly() { ::LocalFree(descriptor_); }
  bool valid() const { return descriptor_ != nullptr; }
  // The result points at the descriptor held here, so it must not outlive this object.
  SECURITY_ATTRIBUTES attributes() const {
    return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

class WindowsHeldFile final : public PositionalHeldFile {
 public:
  WindowsHeldFile(WindowsHandle handle, std::filesystem::path path)
      : PositionalHeldFile(std::move(path)), handle_(std::move(handle)) {}

 private:
  Result<std::size_t> read_at(std::uint64_t offset, char* into, std::size_t size) const override {
    // Read at an explicit offset, from the held handle only.
    OVERLAPPED at{};
    // The 64-bit offset is split over two fields: 0x100000005 becomes Offset 5 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so one call reads at most 1 GiB; a larger request gets a
    // short read.
    const auto want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (::ReadFile(handle_.get(), into, want, &got, &at)) return got;
    // With an explicit offset, reading at or past the end is reported as an error; it is turned
    // into the ordinary end of file, zero bytes.
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return fail("Cannot read " + path().string() + ": " + last_error());
  }

  WindowsHandle handle_;
};

// Opens `path` for reading, sharing reading only, without following a link; `folder` asks for a
// folder, otherwise a plain file is required.
Result<WindowsHandle> open_held(const std::filesystem::path& path, bool folder) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself and not its target, so the check below can
  // see it. Windows opens a folder only with FILE_FLAG_BACKUP_SEMANTICS.
  const DWORD flags =
      FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL);
  // Sharing only reads makes this open fail while someone has the file open for writing, and makes
  // later opens for writing or deleting fail while the handle lives.
  WindowsHandle handle(::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, flags, nullptr));
  if (!handle.valid()) return fail("Cannot hold " + path.string() + ": " + last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  // The attributes are taken from the open handle and not from the path, so they describe the very
  // object that is held.
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    return fail("Cannot hold " + path.string() + ": " + last_error());
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail("Cannot hold " + path.string() + ": it is a link");
  }
  const bool is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (is_folder != folder) {
    return fail("Cannot hold " + path.string() + (folder ? ": not a folder" : ": not a file"));
  }
  return handle;
}

class WindowsHeldFolder final : public HeldFolder {
 public:
  WindowsHeldFolder(WindowsHandle handle, std::filesystem::path path)
      : handle_(std::move(handle)), path_(std::move(path)) {}
  const std::filesystem::path& path() const override { return path_; }

  Result<std::unique_ptr<HeldFile>> hold_file(std::string_view name) override {
    const std::filesystem::path file = path_ / std::filesystem::path(wide_from_utf8(name));
    // Only a direct child passes: "sub/../data.cat" has the parent "sub/..", and an absolute name
    // replaces the folder altogether. A name like ".." passes here but is a folder, which
    // open_held refuses.
    if (file.parent_path() != path_) return fail("Cannot hold " + std::string(name));
    auto handle = open_held(file, false);
    if (!handle) return std::unexpected(handle.error());
    return std::unique_ptr<HeldFile>(new WindowsHeldFile(std::move(*handle), file));
  }

 private:
  WindowsHandle handle_;
  std::filesystem::path path_;
};

class WindowsPrivateFiles final : public PrivateFiles {
 public:
  Result<std::filesystem::path> create_private_folder(const std::filesystem::path& parent,
                                                      std::string_view prefix) override {
    OwnerOnly owner_only;
    if (!owner_only.valid()) {
      return fail("Cannot create a folder in " + parent.string() + ": " + last_error());
    }
    SECURITY_ATTRIBUTES attributes = owner_only.attributes();
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, kNameCharacters.size() - 1);
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
      std::string name(prefix);
      for (int i = 0; i < 6; ++i) name += kNameCharacters[pick(random)];
      const std::filesystem::path folder = parent / std::filesystem::path(wide_from_utf8(name));
      // CreateDirectoryW fails on an existing name, so success means the folder is new, and it has
      // the access list from its first moment.
      if (::CreateDirectoryW(folder.wstring().c_str(), &attributes)) return folder;
      // Only a taken name is worth another try; a missing parent or a denied access would fail the
      // same way again.
      if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return fail("Cannot create a folder in " + parent.string() + ": " + last_error());
  }

  Result<> write_private_file(const std::filesystem::path& folder, std::string_view name,
                              std::string_view bytes,
                              bool /*executable: no such mark here*/) override {
    const std::filesystem::path path = folder / std::filesystem::path(wide_from_utf8(name));
    const std::wstring wide = path.wstring();
    const DWORD existing = ::GetFileAttributesW(wide.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES) {
      if ((existing & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return fail("Cannot write " + path.string() + ": not a plain file");
      }
      // The earlier copy is read-only; its content is replaced.
      if (!::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL)) {
        return fail("Cannot write " + path.string() + ": " + last_error());
      }
    }
    {
      // Nothing is shared, so nobody else can open the file until it is complete. CREATE_ALWAYS
      // empties an earlier copy, but is refused on a read-only one, hence the attribute change
      // above.
      WindowsHandle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
      if (!file.valid()) return fail("Cannot write " + path.string() + ": " + last_error());
      while (!bytes.empty()) {
        DWORD wrote = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        // A write that succeeds with zero bytes would otherwise repeat this loop forever.
        if (!::WriteFile(file.get(), bytes.data(), chunk, &wrote, nullptr) || wrote == 0) {
          return fail("Cannot write " + path.string() + ": " + last_error());
        }
        bytes.remove_prefix(wrote);
      }
      // A write can still fail at the close.
      if (!::CloseHandle(file.release())) {
        return fail("Cannot write " + path.string() + ": " + last_error());
      }
    }
    // The mark is set only after the close, once all the content is written.
    if (!::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY)) {
      return fail("Cannot write " + path.string() + ": " + last_error());
    }
    return {};
  }

  Result<std::unique_ptr<HeldFolder>> hold_folder(const std::filesystem::path& folder) override {
    auto handle = open_held(folder, true);
    if (!handle) return std::unexpected(handle.error());
    return std::unique_ptr<HeldFolder>(new WindowsHeldFolder(std::move(*handle), folder));
  }

  void remove_folder(const std::filesystem::path& folder) override {
    // Read-only files cannot be deleted until the mark is taken off.
    std::error_code ec;
    // An error ends the walk, but remove_all is still tried. For a folder that is already gone
    // both do nothing. Failures are not reported to the caller.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      ::SetFileAttributesW(it->path().wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::filesystem::remove_all(folder, ec);
  }
};

}  // namespace

std::unique_ptr<PrivateFiles> make_windows_private_files() {
  return std::make_unique<WindowsPrivateFiles>();
}

}  // namespace nyra::system
