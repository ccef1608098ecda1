// A lock-free single-producer single-consumer ring of 32-bit float samples.
//
// `make_sample_ring` allocates once and hands out the two ends; each end is owned by exactly one
// thread (the producer pushes, the consumer pops) and both share the storage. Occupied and vacant
// lengths are read from the indices the other side publishes after every push and pop, so each side
// sees a value that is at worst one operation old — never more than is really there.
#pragma once

#include <boost/lockfree/spsc_queue.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

namespace nyra {

namespace ring_internal {
using Queue = boost::lockfree::spsc_queue<float>;
}

class SampleRingProducer {
 public:
  // Writes as many samples as there is room for, in order; returns how many were written.
  // Thread: the producer's; real-time safe: yes.
  std::size_t push(std::span<const float> samples) {
    return queue_->push(samples.data(), samples.size());
  }
  // Samples the consumer can still pop. Thread: the producer's; real-time safe: yes.
  std::size_t occupied() const { return capacity_ - queue_->write_available(); }
  std::size_t vacant() const { return queue_->write_available(); }
  std::size_t capacity() const { return capacity_; }

 private:
  friend std::pair<SampleRingProducer, class SampleRingConsumer> make_sample_ring(std::size_t);
  SampleRingProducer(std::shared_ptr<ring_internal::Queue> queue, std::size_t capacity)
      : queue_(std::move(queue)), capacity_(capacity) {}
  std::shared_ptr<ring_internal::Queue> queue_;
  std::size_t capacity_;
};

class SampleRingConsumer {
 public:
  // Reads up to `out.size()` samples, oldest first; returns how many were read.
  // Thread: the consumer's; real-time safe: yes.
  std::size_t pop(std::span<float> out) { return queue_->pop(out.data(), out.size()); }
  // Samples ready to pop. Thread: the consumer's; real-time safe: yes.
  std::size_t occupied() const { return queue_->read_available(); }
  std::size_t vacant() const { return capacity_ - queue_->read_available(); }
  std::size_t capacity() const { return capacity_; }

 private:
  friend std::pair<SampleRingProducer, SampleRingConsumer> make_sample_ring(std::size_t);
  SampleRingConsumer(std::shared_ptr<ring_internal::Queue> queue, std::size_t capacity)
      : queue_(std::move(queue)), capacity_(capacity) {}
  std::shared_ptr<ring_internal::Queue> queue_;
  std::size_t capacity_;
};

// A ring that holds exactly `capacity` samples. Thread: any; real-time safe: no (allocates).
inline std::pair<SampleRingProducer, SampleRingConsumer> make_sample_ring(std::size_t capacity) {
  auto queue = std::make_shared<ring_internal::Queue>(capacity);
  return {SampleRingProducer(queue, capacity), SampleRingConsumer(queue, capacity)};
}

}  // namespace nyra
