/*
 * Converts between WAV bytes and interleaved float samples, holding the whole file in memory
 * either way. Reading walks the RIFF chunks to collect the format fields and the position of the
 * sample data, checks them, then decodes by format and width. Writing builds a 44-byte header
 * followed by 32-bit float samples and sends it out in one write. The small helpers assemble and
 * split integers byte by byte, so header fields are little-endian whatever the host.
 */
#include "base/wav/wav.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace nyra {
namespace {

std::uint32_t u32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

Result<WavAudio> read_wav(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("Cannot open " + path.string());
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), {});
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return fail(path.string() + " is not a WAV file");
  }
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  const unsigned char* data = nullptr;
  std::size_t data_size = 0;
  for (std::size_t pos = 12; pos + 8 <= bytes.size();) {
    const unsigned char* chunk = bytes.data() + pos;
    std::size_t size = u32(chunk + 4);
    std::size_t body = pos + 8;
    // A chunk may claim more bytes than the file has left; the clamp keeps reads inside the
    // buffer, so a cut-off data chunk still yields the samples present.
    std::size_t available = std::min(size, bytes.size() - body);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && available >= 16) {
      format = u16(chunk + 8);
      channels = u16(chunk + 10);
      rate = u32(chunk + 12);
      bits = u16(chunk + 22);
      // Extensible files keep the actual format code in the first two bytes of the sub-format
      // field, at body offset 24, hence the 26 bytes required.
      if (format == kFormatExtensible && available >= 26) format = u16(chunk + 32);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      data = chunk + 8;
      data_size = available;
    }
    // Chunks are padded to an even length: a 5-byte body at 20 puts the next header at 26.
    pos = body + size + (size & 1);
  }
  if (data == nullptr || channels == 0 || rate == 0) {
    return fail(path.string() + " has no audio data");
  }
  const std::size_t width = bits / 8;
  const bool supported = (format == kFormatPcm && width >= 1 && width <= 4) ||
                         (format == kFormatFloat && (width == 4 || width == 8));
  if (!supported) return fail(path.string() + " has an unsupported sample format");
  WavAudio audio;
  audio.sample_rate = rate;
  audio.channels = channels;
  // Integer division drops a trailing partial frame: 11 data bytes of 16-bit stereo give 5, then 2
  // frames, so 4 samples.
  const std::size_t count = data_size / width / channels * channels;
  audio.samples.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* s = data + i * width;
    float value = 0.0f;
    if (format == kFormatFloat && width == 4) {
      std::memcpy(&value, s, 4);
    } else if (format == kFormatFloat) {
      double d;
      std::memcpy(&d, s, 8);
      value = static_cast<float>(d);
    } else if (width == 1) {
      value = (static_cast<int>(s[0]) - 128) / 128.0f;
    } else {
      // Little-endian signed integer, left-aligned into 32 bits.
      std::uint32_t raw = 0;
      // The last byte lands in bits 24 to 31, which puts the sign bit in place at each width: the
      // 24-bit bytes 00 00 C0 become 0xC0000000, which scales to -0.5.
      for (std::size_t b = 0; b < width; ++b)
        raw |= static_cast<std::uint32_t>(s[b]) << (8 * (b + 4 - width));
      value =
          static_cast<float>(static_cast<double>(static_cast<std::int32_t>(raw)) / 2147483648.0);
    }
    audio.samples[i] = value;
  }
  return audio;
}

Result<> write_wav(const std::filesystem::path& path, const WavAudio& audio) {
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(audio.samples.size() * 4);
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36.
  put32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, kFormatFloat);
  put16(out, audio.channels);
  put32(out, audio.sample_rate);
  put32(out, audio.sample_rate * audio.channels * 4);
  put16(out, static_cast<std::uint16_t>(audio.channels * 4));
  put16(out, 32);
  out += "data";
  put32(out, data_bytes);
  out.append(reinterpret_cast<const char*>(audio.samples.data()), data_bytes);
  std::ofstream file(path, std::ios::binary);
  // A full disk may only show when the buffer is flushed or the file closed.
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  file.flush();
  file.close();
  if (!file) return fail("Cannot write " + path.string());
  return {};
}

}  // namespace nyra
