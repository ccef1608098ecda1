/*
 * Exercises the WAV reader and writer through real files in the temporary directory. One test
 * sends float samples through write_wav and back through read_wav. Another assembles a PCM file
 * byte by byte, so the reader is checked without relying on the writer, and the last one makes the
 * writer fail.
 */
#include "base/wav/wav.h"

#include <gtest/gtest.h>

#include <fstream>

namespace nyra {
namespace {

std::filesystem::path temp_file(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string("nyra-wav-") + name);
}

TEST(Wav, FloatRoundTrip) {
  WavAudio audio{44100, 2, {0.0f, -1.0f, 0.5f, 0.25f, -0.125f, 1.0f}};
  auto path = temp_file("roundtrip.wav");
  ASSERT_TRUE(write_wav(path, audio).has_value());
  auto back = read_wav(path);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->sample_rate, 44100u);
  EXPECT_EQ(back->channels, 2);
  // Compared exactly, not within a tolerance: the samples are stored as 32-bit floats, so no bit
  // may change.
  EXPECT_EQ(back->samples, audio.samples);
  std::filesystem::remove(path);
}

TEST(Wav, Pcm16WithExtraChunkAndDamage) {
  // A hand-made 16-bit file with a LIST chunk before the data.
  std::string bytes = "RIFF";
  // Appends the lowest byte first, as RIFF needs, whatever the byte order of the host: 16000
  // (0x3E80) becomes 80 3E 00 00.
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(char(v >> (8 * i)));
  };
  auto put16 = [&](uint16_t v) {
    bytes.push_back(char(v));
    bytes.push_back(char(v >> 8));
  };
  // The RIFF size stays zero, yet the read below must succeed.
  put32(0);
  bytes += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(1);
  put32(16000);
  put32(32000);
  put16(2);
  put16(16);
  bytes += "LIST";
  put32(3);
  bytes += "abc";
  bytes.push_back(0);  // odd size is padded
  bytes += "data";
  put32(6);
  put16(0x4000);
  put16(0x8000);
  put16(0xFFFF);
  auto path = temp_file("pcm16.wav");
  // The temporary stream closes at the end of this statement, so the bytes are on file before
  // read_wav opens it.
  std::ofstream(path, std::ios::binary) << bytes;
  auto audio = read_wav(path);
  ASSERT_TRUE(audio.has_value()) << audio.error().message;
  EXPECT_EQ(audio->sample_rate, 16000u);
  ASSERT_EQ(audio->samples.size(), 3u);
  // Samples are scaled by 1/32768: 0x4000 is 16384 and gives 0.5, 0x8000 is -32768 and gives -1,
  // 0xFFFF is -1.
  EXPECT_FLOAT_EQ(audio->samples[0], 0.5f);
  EXPECT_FLOAT_EQ(audio->samples[1], -1.0f);
  EXPECT_FLOAT_EQ(audio->samples[2], -1.0f / 32768.0f);

  // The fmt body starts at byte 20, so 30 bytes leave 10 of its 16.
  std::ofstream(path, std::ios::binary) << bytes.substr(0, 30);  // truncated inside fmt
  EXPECT_FALSE(read_wav(path).has_value());
  EXPECT_FALSE(read_wav(temp_file("missing.wav")).has_value());
  std::filesystem::remove(path);
}

// A full disk shows only when the buffered bytes are flushed: the writer must not report success.
TEST(Wav, AWriteThatCannotBeFlushedFails) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  WavAudio audio;
  audio.samples.assign(16, 0.25f);
  auto written = write_wav("/dev/full", audio);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "Cannot write /dev/full");
}

}  // namespace
}  // namespace nyra
