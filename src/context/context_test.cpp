/*
 * Checks the context built from the generated configuration, and the two parsers behind it.
 * make_context runs the whole of generated_context for each test that needs it, so those tests
 * share no context. The updater test unpacks the public key layer by layer. The icon test compares
 * the built-in pixels with those of the icon file: ico_image_rgba picks an image from the
 * container and png_rgba decodes it, through the Windows Imaging Component on Windows and libpng
 * elsewhere.
 */
#include "src/context/context.h"

#include <gtest/gtest.h>
#include <sodium.h>
#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <wincodec.h>
// clang-format on
#else
#include <png.h>
#endif

#include <cstring>
#include <fstream>
#include <sstream>

#include "src/context/testing/stand_in_assets.h"

namespace nyra {
namespace {

AppContext make_context() {
  return generated_context(EmbeddedAssets(testing::stand_in_asset_table()));
}

// Values are compared as text so that one table reports each mismatch under its own name. Sizes go
// through std::to_string on both sides, which gives expected and actual the same six decimals.
TEST(Context, CarriesTheConfiguredValues) {
  const AppContext context = make_context();
  const AppConfig& config = context.config;
  ASSERT_EQ(config.windows.size(), 1u);
  const WindowConfig& main = config.windows[0];
  struct Row {
    const char* what;
    std::string actual;
    std::string expected;
  };
  const Row rows[] = {
      {"product", config.product_name, "Nyra NC"},
      {"title", main.title, "Nyra NC"},
      {"package name", context.package.name, "Nyra NC"},
      {"package version", context.package.version.text(), "0.1.11"},
      {"config version", config.version, "0.1.11"},
      {"identifier", config.identifier, "app.orvalis.nc"},
      {"authors", context.package.authors, "Orvalis"},
      {"description", context.package.description,
       "Nyra NC microphone noise cancellation for Windows"},
      {"crate name", context.package.package_name, "nyra-nc"},
      {"label", main.label, "main"},
      {"url", main.url, "index.html"},
      {"size", std::to_string(main.width) + "x" + std::to_string(main.height),
       std::to_string(432.0) + "x" + std::to_string(700.0)},
      {"minimum",
       std::to_string(main.min_width.value_or(0)) + "x" +
           std::to_string(main.min_height.value_or(0)),
       std::to_string(400.0) + "x" + std::to_string(440.0)},
      {"frontend", config.frontend_dist, "../dist"},
      {"bundle icon", config.bundle_icons.size() == 1 ? config.bundle_icons[0] : "",
       "icons/icon.ico"},
  };
  // An unset minimum appears as 0 and a wrong icon count as an empty string, so both show up here
  // as a mismatch instead of a bad access.
  for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected) << row.what;
  EXPECT_TRUE(main.center);
  EXPECT_FALSE(main.decorations);
  EXPECT_FALSE(main.max_width.has_value());
  EXPECT_FALSE(main.skip_taskbar);
  EXPECT_FALSE(main.zoom_hotkeys_enabled);
  EXPECT_FALSE(main.devtools);
  EXPECT_EQ(context.package.version, (SemVer{0, 1, 11, "", ""}));
  EXPECT_EQ(config.dev_url.scheme, "http");
}

TEST(Context, UpdaterSectionHoldsAnEndpointAndAMinisignKey) {
  const AppContext context = make_context();
  ASSERT_EQ(context.config.plugins.size(), 1u);
  const nlohmann::json& updater = context.config.plugins.at("updater");
  ASSERT_EQ(updater.size(), 2u);
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  const std::string endpoint = updater.at("endpoints")[0];
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(
      endpoint.ends_with("/api/products/nyra-nc/updater/{{target}}/{{arch}}/{{current_version}}"));

  const std::string pubkey = updater.at("pubkey");
  // These 152 base64 characters carry 113 bytes: a 55-character comment line, a 56-character key
  // line and two newlines.
  ASSERT_EQ(pubkey.size(), 152u);
  std::string file(pubkey.size(), '\0');
  std::size_t file_size = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(),
                              pubkey.data(), pubkey.size(), nullptr, &file_size, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  file.resize(file_size);
  const auto newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  ASSERT_TRUE(file.ends_with('\n'));
  const std::string comment = file.substr(0, newline);
  // Leaves out both newlines: 113 - 55 - 2 = 56. If the only newline were the final one, the count
  // would wrap round, substr would give an empty string and the length check below would fail.
  const std::string key_line = file.substr(newline + 1, file.size() - newline - 2);
  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_TRUE(comment.starts_with(prefix)) << comment;
  const std::string key_id_hex = comment.substr(prefix.size());
  ASSERT_EQ(key_id_hex.size(), 16u);
  ASSERT_EQ(key_line.size(), 56u);
  unsigned char key[64];
  std::size_t key_size = 0;
  ASSERT_EQ(sodium_base642bin(key, sizeof key, key_line.data(), key_line.size(), nullptr, &key_size,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  // Minisign's layout: two bytes for the algorithm, eight for the key id and 32 for the Ed25519
  // public key.
  ASSERT_EQ(key_size, 42u);
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
  // The comment names the key id as a little-endian number.
  std::uint64_t key_id = 0;
  // Starts at key[9], the most significant byte, and works down to key[2].
  for (int i = 7; i >= 0; --i) key_id = (key_id << 8) | key[2 + i];
  EXPECT_EQ(key_id, std::stoull(key_id_hex, nullptr, 16));
}

#ifdef _WIN32
// The PNG's pixels as 8-bit RGBA rows, decoded by the Windows Imaging Component; empty on failure.
std::vector<std::uint8_t> png_rgba(const char* png, std::size_t size) {
  const HRESULT joined = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Returning here skips CoUninitialize, which may only follow a successful CoInitializeEx.
  // S_FALSE, given when COM was already initialised on this thread, counts as success and needs
  // the matching call too.
  if (FAILED(joined)) return {};
  std::vector<std::uint8_t> pixels;
  IWICImagingFactory* factory = nullptr;
  IWICStream* stream = nullptr;
  IWICBitmapDecoder* decoder = nullptr;
  IWICBitmapFrameDecode* frame = nullptr;
  IWICBitmapSource* rgba = nullptr;
  UINT width = 0;
  UINT height = 0;
  // The chain stops at the first failure, leaving the later pointers null for the release loop.
  // The stream reads the caller's buffer without copying it, so png must stay alive until the
  // releases.
  if (SUCCEEDED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_PPV_ARGS(&factory))) &&
      SUCCEEDED(factory->CreateStream(&stream)) &&
      SUCCEEDED(stream->InitializeFromMemory(
          reinterpret_cast<BYTE*>(const_cast<char*>(png)), static_cast<DWORD>(size))) &&
      SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand,
                                                 &decoder)) &&
      SUCCEEDED(decoder->GetFrame(0, &frame)) &&
      SUCCEEDED(::WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame, &rgba)) &&
      SUCCEEDED(rgba->GetSize(&width, &height))) {
    // Widening width first keeps the product out of 32-bit arithmetic. A 32 x 32 image gives 4096
    // bytes in rows of 128.
    pixels.resize(std::size_t{width} * height * 4);
    if (FAILED(rgba->CopyPixels(nullptr, width * 4, static_cast<UINT>(pixels.size()),
                                pixels.data()))) {
      pixels.clear();
    }
  }
  // Releases in reverse order of creation, and before CoUninitialize, after which the interfaces
  // must not be used.
  for (IUnknown* held : std::initializer_list<IUnknown*>{rgba, frame, decoder, stream, factory}) {
    if (held != nullptr) held->Release();
  }
  ::CoUninitialize();
  return pixels;
}
#else
// The PNG's pixels as 8-bit RGBA rows, decoded by libpng; empty on failure.
std::vector<std::uint8_t> png_rgba(const char* png, std::size_t size) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png, size)) return {};
  // Must follow the begin call, which fills in the file's own format, and precede PNG_IMAGE_SIZE,
  // which computes from this field.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  return pixels;
}
#endif

// Walks the ICO directory: the count at byte 4, then 16-byte entries from byte 6, each with its
// width first, data size at +8 and data offset at +12. The 32-pixel image is the third, so its
// entry starts at 6 + 16 * 2 = 38. The size is matched against the raw width byte, where 256 is 0.
// The caller must first establish that the directory is complete.
std::vector<std::uint8_t> ico_image_rgba(const std::string& ico, int size) {
  // The casts stop a signed char from spreading its sign bit over the higher bytes: 0x80 0x01 must
  // read as 0x0180, which is 384.
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(ico[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(ico[at + 1])) << 8;
  };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  for (unsigned i = 0; i < u16(4); ++i) {
    const std::size_t entry = 6 + 16 * i;
    const unsigned width = static_cast<unsigned char>(ico[entry]);
    if (width != static_cast<unsigned>(size)) continue;
    return png_rgba(ico.data() + u32(entry + 12), u32(entry + 8));
  }
  return {};
}

TEST(Context, IconIsThe32PixelImageOfTheProgramIcon) {
  std::ifstream in(NYRA_ICON_ICO, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string ico = buffer.str();
  // Six PNG images, of these sizes (256 is written as 0).
  ASSERT_GE(ico.size(), 6u + 6 * 16);
  ASSERT_EQ(ico[4], 6);
  const int sizes[] = {16, 24, 32, 48, 64, 0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(static_cast<unsigned char>(ico[6 + 16 * i]), sizes[i]);
    const std::size_t offset =
        static_cast<unsigned char>(ico[6 + 16 * i + 12]) |
        static_cast<std::size_t>(static_cast<unsigned char>(ico[6 + 16 * i + 13])) << 8;
    // An ICO entry may also hold a bitmap without this signature, which png_rgba could not decode.
    EXPECT_EQ(ico.compare(offset, 4, "\x89PNG"), 0) << "image " << i;
  }

  const AppContext context = make_context();
  ASSERT_TRUE(context.default_window_icon.has_value());
  EXPECT_EQ(context.default_window_icon->width, 32u);
  EXPECT_EQ(context.default_window_icon->height, 32u);
  // Fixes the size before pixels are indexed below, and keeps a failed decode, which gives an
  // empty vector, from comparing equal.
  ASSERT_EQ(context.default_window_icon->rgba.size(), 4096u);
  EXPECT_EQ(context.default_window_icon->rgba, ico_image_rgba(ico, 32));
  // A near-black opaque tile in the middle, transparent corners.
  const auto& rgba = context.default_window_icon->rgba;
  EXPECT_LT(rgba[0 * 4 + 3], 32);
  // Column 6 of row 6 starts at byte 792, its red value; its alpha is at 795.
  const std::size_t tile = (6 * 32 + 6) * 4;
  EXPECT_EQ(rgba[tile + 3], 255);
  EXPECT_LE(rgba[tile], 44);
}

TEST(Context, VersionAndAddressParsing) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case versions[] = {
      {"0.1.11", true},  {"1.2.3-rc.1+b5", true}, {"1.2", false},   {"01.2.3", false},
      {"1.2.3-", false}, {"1.2.3.4", false},      {"a.b.c", false}, {"", false}};
  for (const Case& c : versions) EXPECT_EQ(parse_semver(c.text).has_value(), c.valid) << c.text;
  // In order, the refused addresses fail on the scheme, an empty host, port zero and a missing
  // "://".
  const Case addresses[] = {{"http://localhost:1420", true}, {"https://example.org/x", true},
                            {"ftp://example.org", false},    {"http://:80", false},
                            {"http://host:0", false},        {"localhost:1420", false}};
  for (const Case& c : addresses) {
    EXPECT_EQ(parse_web_address(c.text).has_value(), c.valid) << c.text;
  }
}

}  // namespace
}  // namespace nyra
