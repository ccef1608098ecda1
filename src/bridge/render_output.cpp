/*
 * Opens a shared-mode, event-driven render stream and keeps its endpoint buffer topped up from a
 * resampling queue. Opening makes the client calls in the order they depend on, and a failing step
 * returns early, releasing what was made so far. After the start, each write measures the free
 * room, pulls that many frames into a scratch block and copies them to the device. Every failure
 * message carries the endpoint's name.
 */
#include "src/bridge/render_output.h"

#include <cstring>

namespace nyra {

namespace {

std::unexpected<Error> named_failure(const char* before, const std::string& name, const char* after,
                                     const audio::AudioError& error) {
  return fail(before + name + after + error.describe());
}

}  // namespace

// The scratch block covers the whole endpoint buffer, so a write needs no allocation: 960 frames ×
// 2 channels × 4 bytes = 7680 bytes.
RenderOutput::RenderOutput(std::unique_ptr<audio::AudioClient> client,
                           std::unique_ptr<audio::AudioRenderClient> render,
                           std::shared_ptr<audio::AudioEvent> event, std::uint32_t buffer_frames,
                           std::string name)
    : client_(std::move(client)),
      render_(std::move(render)),
      event_(std::move(event)),
      buffer_frames_(buffer_frames),
      scratch_(static_cast<std::size_t>(buffer_frames) * kChannels * sizeof(float), std::byte{0}),
      queue_(buffer_frames),
      name_(std::move(name)) {}

Result<std::unique_ptr<RenderOutput>> render_output_open(audio::AudioSystem& system,
                                                         audio::AudioEndpoint& endpoint,
                                                         const audio::WaveFormat& format,
                                                         std::string name) {
  auto client = endpoint.activate_client();
  if (!client)
    return named_failure("Не удалось создать ", name, " render client: ", client.error());
  auto period = (*client)->device_period();
  if (!period) {
    return named_failure("Не удалось узнать период выхода «", name, "»: ", period.error());
  }
  // The stream asks for one minimum period of buffer. The 0 is the periodicity, which shared mode
  // requires to be zero.
  auto initialized =
      (*client)->initialize(audio::ShareMode::kShared,
                            audio::kStreamFlagsEventCallback | audio::kStreamFlagsAutoConvertPcm |
                                audio::kStreamFlagsSrcDefaultQuality,
                            period->minimum_hns, 0, format);
  if (!initialized) {
    return named_failure("Не удалось запустить выход «", name, "»: ", initialized.error());
  }
  auto event = system.create_event();
  if (!event) return named_failure("Render event «", name, "»: ", event.error());
  // An event-driven stream must have its handle registered after initialization and before the
  // start, or the start fails.
  if (auto registered = (*client)->set_event_handle(*event); !registered) {
    return named_failure("Render event «", name, "»: ", registered.error());
  }
  auto render = (*client)->render_service();
  if (!render) return named_failure("Render service «", name, "»: ", render.error());
  // The engine may grant more than was requested, so the scratch block and queue are sized from
  // the real buffer.
  auto frames = (*client)->buffer_size();
  if (!frames) return named_failure("Render buffer «", name, "»: ", frames.error());
  // The constructor is private and open to this friend only, so std::make_unique could not call
  // it.
  return std::unique_ptr<RenderOutput>(new RenderOutput(
      std::move(*client), std::move(*render), std::move(*event), *frames, std::move(name)));
}

Result<> render_output_start(RenderOutput& output) {
  if (auto started = output.client_->start(); !started) {
    return named_failure("Старт выхода «", output.name_, "»: ", started.error());
  }
  return {};
}

Result<> render_output_write(RenderOutput& output, BridgeShared& shared) {
  auto size = output.client_->buffer_size();
  if (!size) return named_failure("Выход «", output.name_, "» отключился: ", size.error());
  auto padding = output.client_->current_padding();
  if (!padding) return named_failure("Выход «", output.name_, "» отключился: ", padding.error());
  // The comparison keeps the unsigned subtraction from wrapping. With 960 frames of buffer and 480
  // still queued, 480 are free.
  const std::uint32_t free = *size > *padding ? *size - *padding : 0;
  if (free == 0) return {};
  const std::size_t bytes =
      static_cast<std::size_t>(free) * RenderOutput::kChannels * sizeof(float);
  // Checked before the pull, so an oversized request neither overruns the scratch block nor
  // consumes queued samples.
  if (bytes > output.scratch_.size()) {
    return fail("Unexpected render buffer size for " + output.name_);
  }
  const std::span<std::byte> block(output.scratch_.data(), bytes);
  // The pull comes before the device buffer is acquired, so only a copy happens while that buffer
  // is held. If acquiring it fails, the pulled frames are gone and their counts stay added.
  const auto counts = output.queue_.pull_resampled_frames(block, RenderOutput::kChannels);
  shared.underrun_frames.fetch_add(counts.underrun_frames, std::memory_order_relaxed);
  shared.startup_silence_frames.fetch_add(counts.startup_silence_frames, std::memory_order_relaxed);
  auto buffer = output.render_->get_buffer(free);
  if (!buffer) return named_failure("Ошибка записи в «", output.name_, "»: ", buffer.error());
  std::memcpy(buffer->data(), block.data(), bytes);
  // The frame count matches the one acquired, and flags of 0 make the engine play the copied data.
  if (auto released = output.render_->release_buffer(free, 0); !released) {
    return named_failure("Ошибка записи в «", output.name_, "»: ", released.error());
  }
  return {};
}

}  // namespace nyra
