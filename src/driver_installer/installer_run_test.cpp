#include "src/driver_installer/installer_run.h"

#include <gtest/gtest.h>

#include <map>

namespace nyra::driver_installer {
namespace {

// The code under test looks at the file name alone, so the contents are empty and the path need
// not exist.
class NamedFile final : public system::HeldFile {
 public:
  explicit NamedFile(std::string name) : path_("/staging/" + name) {}
  const std::filesystem::path& path() const override { return path_; }
  Result<std::string> read_contents(std::size_t) const override { return std::string(); }

 private:
  std::filesystem::path path_;
};

class VerdictTable final : public system::SignatureChecker {
 public:
  // Names left out of the map count as trusted, so a case lists just the files to be refused.
  explicit VerdictTable(std::map<std::string, system::SignatureVerdict> verdicts)
      : verdicts_(std::move(verdicts)) {}
  system::SignatureVerdict check(const system::HeldFile& file) const override {
    const std::string name = file.path().filename().string();
    checked.push_back(name);
    auto it = verdicts_.find(name);
    return it == verdicts_.end() ? system::SignatureVerdict::kTrusted : it->second;
  }
  // Mutable because check() is const; keeps the names in the order they were asked.
  mutable std::vector<std::string> checked;

 private:
  std::map<std::string, system::SignatureVerdict> verdicts_;
};

HeldFiles held(std::initializer_list<const char*> names) {
  HeldFiles files;
  for (const char* name : names) files.push_back(std::make_unique<NamedFile>(name));
  return files;
}

TEST(Signatures, AllThreeMustBeTrustedAndTheFirstRefusalStops) {
  // The order differs from kSignedFiles and the .inf file is not in that list, so the expected
  // names show that the list sets the order.
  const HeldFiles staged = held({"vbMmeCable64_win10.inf", "vbaudio_cable64_win10.cat",
                                 "vbaudio_cable64_win10.sys", "VBCABLE_Setup_x64.exe"});
  using V = system::SignatureVerdict;
  struct Case {
    std::map<std::string, V> verdicts;
    bool accepted;
    std::vector<std::string> checked;
  };
  const std::vector<std::string> all = {"VBCABLE_Setup_x64.exe", "vbaudio_cable64_win10.cat",
                                        "vbaudio_cable64_win10.sys"};
  // With the .cat file at kCannotCheck, the .exe and .cat are asked about and the .sys is not.
  const Case cases[] = {
      {{}, true, all},
      {{{"VBCABLE_Setup_x64.exe", V::kUntrusted}}, false, {"VBCABLE_Setup_x64.exe"}},
      {{{"vbaudio_cable64_win10.cat", V::kCannotCheck}}, false, {all[0], all[1]}},
      {{{"vbaudio_cable64_win10.sys", V::kUntrusted}}, false, all},
  };
  for (const Case& c : cases) {
    VerdictTable checker(c.verdicts);
    const auto result = verify_driver_signatures(checker, staged);
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(result, fail(std::string(kSignatureRejected)));
    }
    EXPECT_EQ(checker.checked, c.checked);
  }
  // This checker refuses nothing, so the failure comes from the absent .cat copy.
  VerdictTable trusting({});
  EXPECT_EQ(verify_driver_signatures(trusting, held({"VBCABLE_Setup_x64.exe"})),
            fail(std::string(kSignatureRejected)));  // the driver files are not staged
}

class FixedLauncher final : public system::ElevatedLauncher {
 public:
  explicit FixedLauncher(system::ElevatedRun run) : run_(run) {}
  system::ElevatedRun run_elevated(const std::filesystem::path&,
                                   const std::filesystem::path&) const override {
    return run_;
  }

 private:
  system::ElevatedRun run_;
};

TEST(InstallerRun, ExitCodesAndPromptAnswersBecomeOutcomes) {
  using K = system::ElevatedRun::Kind;
  // The first three rows carry exit code 0, yet only kExited turns it into kClosed. 3011 sits
  // beside the accepted 3010, so accepting a range would fail here.
  const std::pair<system::ElevatedRun, Result<InstallOutcome>> rows[] = {
      {{K::kDeclined, 0}, InstallOutcome::kCancelled},
      {{K::kNotStarted, 0}, fail(std::string(kCannotOpenInstaller))},
      {{K::kLost, 0}, InstallOutcome::kFailed},
      {{K::kExited, 0}, InstallOutcome::kClosed},
      {{K::kExited, 1641}, InstallOutcome::kClosed},
      {{K::kExited, 3010}, InstallOutcome::kClosed},
      {{K::kExited, 1602}, InstallOutcome::kFailed},
      {{K::kExited, 1}, InstallOutcome::kFailed},
      {{K::kExited, 3011}, InstallOutcome::kFailed},
  };
  for (const auto& [run, expected] : rows) {
    EXPECT_EQ(run_vb_cable_installer(FixedLauncher(run), "/s/VBCABLE_Setup_x64.exe", "/s"),
              expected)
        << run.exit_code;
  }
}

}  // namespace
}  // namespace nyra::driver_installer
