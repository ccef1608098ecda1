// Key pairs, signatures and packages made at test time: keys and signatures with `minisign`,
// damaged signatures with libsodium, packages with `tar`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nyra::updater::testing {

struct TestKey {
  std::filesystem::path secret_file;
  std::string public_file_text;  // the two-line key file
  std::string pubkey;            // its Base64, as the configuration holds it
};

// A new key pair without password, kept in `folder` under `name`.
TestKey make_key(const std::filesystem::path& folder, std::string_view name);

// The signature file of `file` made by `key`, as text. `legacy` signs the data itself ("Ed")
// instead of its digest ("ED").
std::string sign_file(const TestKey& key, const std::filesystem::path& file, bool legacy = false);

std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

// The signature file with the key id in its signature line replaced by the one in `key`.
std::string with_key_id_of(const std::string& signature_file, const TestKey& key);

// Writes `text` to `path` as an executable program.
void write_program(const std::filesystem::path& path, const std::string& text);

// A gzip tar of `program` alone, written to `package`.
void make_package(const std::filesystem::path& program, const std::filesystem::path& package);

std::string read_file(const std::filesystem::path& path);

}  // namespace nyra::updater::testing
