/*
 * Keeps a pretend computer's state as small files in one folder, which separate processes and the
 * objects handed out here share. Setters write or remove files; the registry, boot identity,
 * launcher and audio hook receive the folder path and look at the files when used, so a test's
 * change shows at the next query. The launcher wraps the platform's real one, so a process really
 * starts. The test doubles at the end judge files by a digest list, or refuse chosen private-file
 * operations and pass the rest to the real implementation.
 */
#include "platform/system/sim/sim_machine.h"

#include <sodium.h>

#include <charconv>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/system/boot_id_file.h"
#ifdef _WIN32
#include <windows.h>

#include "platform/system/windows/windows_elevated_run.h"
#include "platform/system/windows/windows_private_files.h"
#else
#include "platform/system/linux/linux_elevated_run.h"
#include "platform/system/linux/linux_private_files.h"
#endif

namespace nyra::system::sim {
namespace {

// Replaces the whole content. The temporary stream closes at the end of the statement, so another
// process can read the full text once this returns. Binary mode keeps "\n" a single byte on
// Windows too.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// An empty file gives an empty string, while one that cannot be opened gives nothing; callers take
// the latter as an absent entry.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string random_boot_id() {
  std::random_device device;
  std::mt19937_64 random(device());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 32; ++i) {
    // A dash goes in before digits 8, 12, 16 and 20, so 32 digits become 36 characters.
    if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
    text += kHex[random() % 16];
  }
  return text;
}

// The cable endpoint as the default simulated devices describe it, in `state`.
void apply_cable_entry(audio::sim::SimAudioSystem& audio, const std::filesystem::path& file,
                       const char* id) {
  auto text = read_text(file);
  if (!text) return;
  std::uint32_t state = 0;
  // Parsing stops at the first non-digit, so the newline that set_cable writes does no harm: "1\n"
  // gives 1. Text that starts with no number adds no endpoint.
  if (std::from_chars(text->data(), text->data() + text->size(), state).ec != std::errc()) return;
  for (audio::sim::EndpointSpec spec : audio::sim::default_sim_config().endpoints) {
    // Everything but the state comes from the default description with this id; the loop variable
    // is a copy, so changing it leaves the defaults alone.
    if (spec.id != id) continue;
    spec.state = state;
    audio.add_endpoint(std::move(spec));
  }
}

}  // namespace

ServiceLookup SimServiceRegistry::find_service(std::string_view name) const {
  // Only the two failure values override the folder. kPresent, the initial value, therefore means
  // "not forced" and not that every service exists.
  const ServiceLookup forced = forced_.load();
  if (forced == ServiceLookup::kAccessDenied || forced == ServiceLookup::kFailed) return forced;
  std::error_code ec;
  // The error_code overload keeps a file system error from throwing; such an error reads as
  // kAbsent.
  return std::filesystem::exists(folder_ / "services" / std::string(name), ec)
             ? ServiceLookup::kPresent
             : ServiceLookup::kAbsent;
}

SimMachine::SimMachine(std::filesystem::path folder) : folder_(std::move(folder)) {
  // Also creates folder_ itself, so it has to come before the first file is written.
  std::filesystem::create_directories(folder_ / "services");
  set_boot_id(random_boot_id());
#ifndef _WIN32
  const std::filesystem::path helper = folder_ / "elevate";
  // The script reads the elevation answer at each start, and a missing file means the user agrees.
  // A refusal exits before the hold loop, so it does not wait. The final exec replaces the shell,
  // which makes the installer's exit status the helper's own.
  write_text(helper,
             "#!/bin/sh\n"
             "# Elevation helper of a simulated machine: answers as pkexec does, then runs the\n"
             "# command line it was given.\n"
             "NYRA_SIM_MACHINE='" +
                 folder_.string() +
                 "'\n"
                 "export NYRA_SIM_MACHINE\n"
                 "case \"$(cat \"$NYRA_SIM_MACHINE/elevation\" 2>/dev/null)\" in\n"
                 "  declined) exit 126 ;;\n"
                 "  unavailable) exit 127 ;;\n"
                 "esac\n"
                 "# The prompt stays open while the machine holds the installer.\n"
                 "while [ -e \"$NYRA_SIM_MACHINE/installer-hold\" ]; do sleep 0.05; done\n"
                 "exec \"$@\"\n");
  // A freshly written file has no execute permission, and the launcher has to start this one as a
  // program.
  std::filesystem::permissions(helper, std::filesystem::perms(0755));
#endif
}

// The file's existence is the whole state, so its content stays empty. Removing a file that is not
// there is no error, so repeated calls are harmless.
void SimMachine::set_service(std::string_view name, bool present) const {
  const auto file = folder_ / "services" / std::string(name);
  if (present) {
    write_text(file, "");
  } else {
    std::filesystem::remove(file);
  }
}

// Sets both endpoints on each call: set_cable(1, nullopt) writes "1\n" to cable-input and removes
// cable-output, even if an earlier call had written it.
void SimMachine::set_cable(std::optional<std::uint32_t> input_state,
                           std::optional<std::uint32_t> output_state) const {
  const std::pair<const char*, std::optional<std::uint32_t>> entries[] = {
      {"cable-input", input_state}, {"cable-output", output_state}};
  for (const auto& [name, state] : entries) {
    if (state) {
      write_text(folder_ / name, std::to_string(*state) + "\n");
    } else {
      std::filesystem::remove(folder_ / name);
    }
  }
}

std::string SimMachine::boot_id() const { return read_text(folder_ / "boot_id").value_or(""); }

void SimMachine::set_boot_id(std::string_view text) const { write_text(folder_ / "boot_id", text); }

void SimMachine::restart() const { set_boot_id(random_boot_id()); }

void SimMachine::set_installer(int exit_code, bool installs) const {
  write_text(folder_ / "installer-exit-code", std::to_string(exit_code) + "\n");
  if (installs) {
    write_text(folder_ / "installer-installs", "");
  } else {
    std::filesystem::remove(folder_ / "installer-installs");
  }
}

// Whoever waits polls for this file about every 50 ms, so a release is noticed with up to that
// delay.
void SimMachine::hold_installer(bool held) const {
  if (held) {
    write_text(folder_ / "installer-hold", "");
  } else {
    std::filesystem::remove(folder_ / "installer-hold");
  }
}

void SimMachine::set_elevation(std::string_view answer) const {
  // Written without a newline because the Windows launcher compares the whole text with "declined"
  // and "unavailable".
  write_text(folder_ / "elevation", answer);
}

// Lines "2", "-i", "-h", "/tmp/x" give the arguments -i and -h and the working folder /tmp/x. A
// missing or empty file counts as no run.
std::optional<SimMachine::InstallerRun> SimMachine::installer_run() const {
  auto text = read_text(folder_ / "installer-run");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  InstallerRun run;
  if (!std::getline(lines, line)) return std::nullopt;
  // The first line has to be a number, since std::stoi throws on other text.
  const int count = std::stoi(line);
  // The count marks where the arguments end and the working folder begins. If the lines run out
  // early, the loop stops and the working folder stays empty.
  for (int i = 0; i < count && std::getline(lines, line); ++i) run.arguments.push_back(line);
  std::getline(lines, run.working_folder);
  return run;
}

// Each call makes a new registry, so fail_with on one does not affect another; they share only the
// folder.
std::shared_ptr<SimServiceRegistry> SimMachine::service_registry() const {
  return std::make_shared<SimServiceRegistry>(folder_);
}

std::shared_ptr<BootIdentity> SimMachine::boot_identity() const {
  return make_file_boot_identity(folder_ / "boot_id");
}

namespace {
class SimLauncher final : public ElevatedLauncher {
 public:
#ifdef _WIN32
  // Windows starts no shell script: the elevation helper's answers are given here, and the
  // program starts through "runas" (which Wine grants without a prompt).
  explicit SimLauncher(std::filesystem::path folder)
      : folder_(std::move(folder)), real_(make_windows_elevated_launcher()) {}
#else
  explicit SimLauncher(std::filesystem::path folder)
      : folder_(std::move(folder)), real_(make_linux_elevated_launcher(folder_ / "elevate")) {}
#endif
  ElevatedRun run_elevated(const std::filesystem::path& program,
                           const std::filesystem::path& working_folder) const override {
#ifdef _WIN32
    // Same order as the helper script: a refusal returns at once, even while the installer is
    // held.
    const std::string answer = read_text(folder_ / "elevation").value_or("");
    if (answer == "declined") return {ElevatedRun::Kind::kDeclined, 0};
    if (answer == "unavailable") return {ElevatedRun::Kind::kNotStarted, 0};
    // The prompt stays open while the machine holds the installer.
    while (std::filesystem::exists(folder_ / "installer-hold")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The installer stand-in inherits the variable, as it does from the Linux helper script. The
    // process has one environment: a test runs the installers of one machine at a time.
    const std::string_view name = kMachineVariable;
    ::SetEnvironmentVariableW(std::wstring(name.begin(), name.end()).c_str(),
                              folder_.wstring().c_str());
    return real_->run_elevated(program, working_folder);
#else
    ElevatedRun run = real_->run_elevated(program, working_folder);
    // Without an exit there is no code to replace, so a declined or unstarted run is passed on as
    // it is.
    if (run.kind != ElevatedRun::Kind::kExited) return run;
    // Linux keeps 8 bits of an exit code and Windows 32, so the stand-in's code (3010, 1641,
    // 1602…) is carried in the machine folder; the process still really runs and exits.
    if (auto text = read_text(folder_ / "installer-exit-code")) {
      // An exit with 3010 would arrive as 194 (3010 - 11 * 256), and the file restores 3010. If
      // the text holds no number, the process's own code stays.
      std::from_chars(text->data(), text->data() + text->size(), run.exit_code);
    }
    return run;
#endif
  }

 private:
  // Must stay declared before real_: members are initialised in declaration order, and the Linux
  // constructor builds the helper's path from folder_.
  std::filesystem::path folder_;
  std::unique_ptr<ElevatedLauncher> real_;
};
}  // namespace

std::shared_ptr<ElevatedLauncher> SimMachine::launcher() const {
  return std::make_shared<SimLauncher>(folder_);
}

void SimMachine::attach_to_audio(audio::sim::SimAudioSystem& audio) const {
  // The hook captures its own copy of the folder path, so it does not depend on this SimMachine
  // staying alive.
  audio.set_enumeration_hook([folder = folder_](audio::sim::SimAudioSystem& system) {
    apply_cable_entry(system, folder / "cable-input", audio::sim::kCableInputId);
    apply_cable_entry(system, folder / "cable-output", audio::sim::kCableOutputId);
  });
}

SignatureVerdict DigestListChecker::check(const HeldFile& file) const {
  {
    // The name is recorded before any verdict, so files answered with kCannotCheck are listed too.
    // The lock covers just the list; reading and hashing run outside it.
    std::lock_guard lock(mutex_);
    checked_.push_back(file.path().filename().string());
  }
  if (cannot_check_.load()) return SignatureVerdict::kCannotCheck;
  // Reads at most 64 MiB (64 * 1,048,576 bytes) through the held file, so the digest is of the
  // held copy and not of whatever the path names now.
  auto bytes = file.read_contents(std::size_t{64} << 20);
  if (!bytes) return SignatureVerdict::kUntrusted;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
  // 32 digest bytes make 64 digits, plus the terminating zero that sodium_bin2hex writes: 65. Its
  // digits are lower-case and the comparison is exact, so listed digests must be lower-case as
  // well.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  for (const std::string& trusted : trusted_) {
    if (trusted == hex) return SignatureVerdict::kTrusted;
  }
  return SignatureVerdict::kUntrusted;
}

std::vector<std::string> DigestListChecker::checked() const {
  std::lock_guard lock(mutex_);
  return checked_;
}

#ifdef _WIN32
FaultyPrivateFiles::FaultyPrivateFiles() : real_(make_windows_private_files()) {}
#else
FaultyPrivateFiles::FaultyPrivateFiles() : real_(make_linux_private_files()) {}
#endif

Result<std::filesystem::path> FaultyPrivateFiles::create_private_folder(
    const std::filesystem::path& parent, std::string_view prefix) {
  // Fails before the real call, so a simulated failure leaves nothing on disk.
  if (fail_create.load()) return fail("simulated: no folder can be created");
  return real_->create_private_folder(parent, prefix);
}

Result<> FaultyPrivateFiles::write_private_file(const std::filesystem::path& folder,
                                                std::string_view name, std::string_view bytes,
                                                bool executable) {
  // Only the named file fails; others are really written, which lets a test stop a sequence of
  // writes halfway.
  if (!fail_write_of.empty() && name == fail_write_of) return fail("simulated: disk full");
  return real_->write_private_file(folder, name, bytes, executable);
}

namespace {
// Owns the real held folder and passes calls on, refusing just the one name. The name is a copy
// taken when the folder was held, so changing fail_hold_of later affects only folders held
// afterwards.
class FaultyHeldFolder final : public HeldFolder {
 public:
  FaultyHeldFolder(std::unique_ptr<HeldFolder> real, std::string fail_of)
      : real_(std::move(real)), fail_of_(std::move(fail_of)) {}
  const std::filesystem::path& path() const override { return real_->path(); }
  Result<std::unique_ptr<HeldFile>> hold_file(std::string_view name) override {
    if (!fail_of_.empty() && name == fail_of_)
      return fail("simulated: opened for writing elsewhere");
    return real_->hold_file(name);
  }

 private:
  std::unique_ptr<HeldFolder> real_;
  std::string fail_of_;
};
}  // namespace

Result<std::unique_ptr<HeldFolder>> FaultyPrivateFiles::hold_folder(
    const std::filesystem::path& folder) {
  if (fail_hold_folder.load()) return fail("simulated: the folder is in use");
  auto held = real_->hold_folder(folder);
  // A real failure is returned unchanged; it must be ruled out before *held is moved into the
  // wrapper.
  if (!held) return held;
  return std::unique_ptr<HeldFolder>(new FaultyHeldFolder(std::move(*held), fail_hold_of));
}

void FaultyPrivateFiles::remove_folder(const std::filesystem::path& folder) {
  // Has no simulated failure, so cleanup still works while other faults are switched on.
  real_->remove_folder(folder);
}

}  // namespace nyra::system::sim
