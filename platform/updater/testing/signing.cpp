/*
 * Makes the keys, signatures and packages the updater tests need by running minisign and tar, and
 * reads the results back as text. Every command goes through run_or_fault() and every read through
 * read_file(), so a missing tool or file stops the set-up at once. The Base64 helpers serve to
 * wrap key files and to take a signature line apart and put it together again.
 */
#include "platform/updater/testing/signing.h"

#include <sodium.h>

#include <fstream>
#include <vector>

#include "base/core/fault.h"
#include "platform/updater/testing/https_server.h"

namespace nyra::updater::testing {
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) raise_fault("cannot read " + path.string());
  std::string text(static_cast<std::size_t>(std::filesystem::file_size(path)), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file that yields fewer bytes than its size sets the fail bit and ends here; an empty file
  // gives an empty string.
  if (!in) raise_fault("cannot read " + path.string());
  return text;
}

std::string base64(std::string_view bytes) {
  // The encoded length counts a terminating zero: 3 bytes need 5 characters here, and 4 remain
  // after the resize below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::string unbase64(std::string_view text) {
  // Decoding never gives more bytes than there are characters, so this size is enough; `length`
  // then cuts it to the real one. With no end pointer passed, trailing characters that are not
  // Base64 are an error.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    raise_fault("test data is not Base64");
  }
  out.resize(length);
  return out;
}

TestKey make_key(const fs::path& folder, std::string_view name) {
  TestKey key;
  key.secret_file = folder / (std::string(name) + ".key");
  const auto public_file = folder / (std::string(name) + ".pub");
  // -W makes the key without a password, so neither this command nor a later signing waits for
  // input; -f replaces a pair of the same name.
  run_or_fault("minisign -G -f -W -p '" + public_file.string() + "' -s '" +
               key.secret_file.string() + "' >/dev/null");
  key.public_file_text = read_file(public_file);
  key.pubkey = base64(key.public_file_text);
  return key;
}

std::string sign_file(const TestKey& key, const fs::path& file, bool legacy) {
  const auto signature = fs::path(file.string() + ".minisig");
  run_or_fault(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" +
               key.secret_file.string() + "' -m '" + file.string() + "' -x '" + signature.string() +
               "' -t 'nyra test package' >/dev/null");
  return read_file(signature);
}

std::string with_key_id_of(const std::string& signature_file, const TestKey& key) {
  const auto first_end = signature_file.find('\n');
  const auto second_end = signature_file.find('\n', first_end + 1);
  // The second line of a signature file holds, in Base64, 2 bytes of algorithm, 8 of key id and
  // then the signature.
  auto line = unbase64(signature_file.substr(first_end + 1, second_end - first_end - 1));
  const auto key_end = key.public_file_text.find('\n');
  const auto key_line = key.public_file_text.substr(key_end + 1);
  const auto key_bytes = unbase64(key_line.substr(0, key_line.find('\n')));
  // Only bytes 2 to 9 change. The result names `key`, but its signature bytes are still those of
  // the key that signed.
  line.replace(2, 8, key_bytes.substr(2, 8));
  return signature_file.substr(0, first_end + 1) + base64(line) + signature_file.substr(second_end);
}

void write_program(const fs::path& path, const std::string& text) {
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  fs::permissions(path, fs::perms::owner_all);
}

void make_package(const fs::path& program, const fs::path& package) {
  // With -C the archive holds the bare file name and no folders.
  run_or_fault("tar -czf '" + package.string() + "' -C '" + program.parent_path().string() + "' '" +
               program.filename().string() + "'");
}

}  // namespace nyra::updater::testing
