#include "base/ring/sample_ring.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/core/named_thread.h"

namespace nyra {
namespace {

TEST(SampleRing, HoldsExactlyItsCapacityAndReportsBothSides) {
  auto [producer, consumer] = make_sample_ring(5);
  std::vector<float> in = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(producer.push(in), 5u);  // the rest does not fit
  EXPECT_EQ(producer.occupied(), 5u);
  EXPECT_EQ(producer.vacant(), 0u);
  EXPECT_EQ(consumer.occupied(), 5u);
  std::vector<float> out(3);
  EXPECT_EQ(consumer.pop(out), 3u);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(consumer.vacant(), 3u);
  EXPECT_EQ(producer.push(std::vector<float>{8, 9, 10}), 3u);  // wraps around
  out.assign(6, 0);
  EXPECT_EQ(consumer.pop(out), 5u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 5), (std::vector<float>{4, 5, 8, 9, 10}));
}

// A counting sequence across two threads and odd sizes: any lost, repeated or reordered sample shows.
// A side that finds the ring full or empty gives up its turn: when both threads share a core, the
// other side runs at once instead of after the spinning one's whole time slice (the smallest ring
// hands over one sample per turn).
TEST(SampleRing, CountingSequenceAcrossThreads) {
  for (std::size_t capacity : {1u, 7u, 480u, 19200u}) {
    auto [producer, consumer] = make_sample_ring(capacity);
    constexpr int kTotal = 200000;
    auto writer = NamedThread::spawn("ring-writer", [&producer] {
      std::vector<float> chunk(13);
      int next = 0;
      while (next < kTotal) {
        std::size_t n = std::min<std::size_t>(chunk.size(), kTotal - next);
        for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<float>(next + i);
        std::size_t pushed = producer.push(std::span(chunk.data(), n));
        if (pushed == 0) std::this_thread::yield();
        next += static_cast<int>(pushed);
      }
    });
    ASSERT_TRUE(writer.has_value());
    std::vector<float> chunk(11);
    int expected = 0;
    bool in_order = true;
    while (expected < kTotal) {
      std::size_t n = consumer.pop(chunk);
      if (n == 0) std::this_thread::yield();
      for (std::size_t i = 0; i < n; ++i) in_order &= chunk[i] == static_cast<float>(expected++);
    }
    EXPECT_FALSE(writer->join().faulted);
    EXPECT_TRUE(in_order) << "capacity " << capacity;
    EXPECT_EQ(consumer.occupied(), 0u);
  }
}

}  // namespace
}  // namespace nyra
