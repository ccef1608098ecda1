/*
 * Windows audio calls are wrapped in classes that own their COM references or handles and report
 * failures as `AudioResult` errors. Control runs from the system to an enumerator, then to an
 * endpoint, and from there to a stream client or a session manager; each step wraps the interface
 * that the step before handed out. A stream must be initialized before its capture or render
 * service is requested, because the service wrapper takes the frame size stored by `initialize`.
 * COM objects can be created only on a thread whose process has joined an apartment, and the
 * wrappers must be destroyed before that apartment is left.
 */
#include "platform/audio/windows/wasapi_audio.h"

// clang-format off
#include <windows.h>
#include <audioclient.h>
#include <audiopolicy.h>
#include <avrt.h>
#include <mmdeviceapi.h>
#include <propvarutil.h>
#include <initguid.h>
#include <functiondiscoverykeys_devpkey.h>
// clang-format on

#include <cstring>
#include <string>
#include <utility>

namespace nyra::audio {
namespace {

// The cast keeps the bit pattern: the signed HRESULT -2147467263 becomes the code 0x80004001.
std::unexpected<AudioError> hr_fail(HRESULT result) {
  return audio_fail(static_cast<std::uint32_t>(result));
}

// Call this straight after the failing function, since another Windows call may overwrite the
// thread's last error. Win32 error 5, for example, becomes 0x80070005.
std::unexpected<AudioError> last_error_fail() {
  return hr_fail(HRESULT_FROM_WIN32(::GetLastError()));
}

// Holds one COM reference and releases it once.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  // The source is left null, so its destructor releases nothing. There is no move assignment, so a
  // wrapper receives its reference at construction and keeps it until destruction.
  ComRef(ComRef&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ~ComRef() {
    if (pointer_ != nullptr) pointer_->Release();
  }

  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  // For a call that hands out a new reference; any reference held before is released.
  T** put() {
    if (pointer_ != nullptr) pointer_->Release();
    pointer_ = nullptr;
    // The address is valid only while this object stays where it is, so it is meant for immediate
    // use as a call's out-parameter.
    return &pointer_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

 private:
  T* pointer_ = nullptr;
};

// What a COM getter writes into its one out-parameter, or the HRESULT it failed with.
template <typename T, typename Call>
AudioResult<T> com_value(Call call) {
  // Value-initialized, so a call that succeeds without writing yields zero rather than an
  // indeterminate value.
  T value{};
  // `FAILED` tests for a negative HRESULT, so success codes other than S_OK, such as S_FALSE, also
  // lead to the value being returned.
  if (const HRESULT hr = call(&value); FAILED(hr)) return hr_fail(hr);
  return value;
}

// A call that hands out a new reference: the reference, the HRESULT it failed with, or `missing`
// when it succeeded without handing one out.
template <typename T, typename Call>
AudioResult<ComRef<T>> com_object(Call call, std::uint32_t missing = kEPointer) {
  ComRef<T> object;
  if (const HRESULT hr = call(object); FAILED(hr)) return hr_fail(hr);
  // Callers dereference the result without a null check, so a success that left the pointer null
  // has to become an error here.
  if (!object) return audio_fail(missing);
  return object;
}

// For calls whose only answer is the HRESULT; which success code it was is not passed on.
AudioResult<> com_call(HRESULT hr) {
  if (FAILED(hr)) return hr_fail(hr);
  return {};
}

// An interface of the same object that `QueryInterface` hands out.
template <typename T, typename From>
AudioResult<ComRef<T>> query_interface(From& from) {
  // `QueryInterface` adds a reference of its own, so the result stays valid after `from` has been
  // released.
  return com_object<T>(
      [&](ComRef<T>& out) { return from->QueryInterface(__uuidof(T), out.put_void()); });
}

std::string utf8_from_wide(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  // A source length of -1 means NUL-terminated, and the returned size then includes the NUL: "ab"
  // gives 3. A failed conversion gives 0, so the test below covers both failure and a lone
  // terminator, and both end as an empty string.
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string narrow(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
  narrow.pop_back();  // the terminating NUL the call counted
  return narrow;
}

// A wide string that a call allocates with the task allocator, as UTF-8; the string is freed.
template <typename Call>
AudioResult<std::string> com_text(Call call) {
  wchar_t* text = nullptr;
  // On failure nothing is freed, because no string was handed over. A success with a null pointer
  // gives an empty string, and `CoTaskMemFree` accepts null.
  if (const HRESULT hr = call(&text); FAILED(hr)) return hr_fail(hr);
  std::string narrow = utf8_from_wide(text);
  ::CoTaskMemFree(text);
  return narrow;
}

// Copies the fields without checking that they agree with each other; an unusable combination is
// left for `Initialize` to refuse.
WAVEFORMATEXTENSIBLE windows_format(const WaveFormat& format) {
  WAVEFORMATEXTENSIBLE out{};
  out.Format.wFormatTag = format.format_tag;
  out.Format.nChannels = format.channels;
  out.Format.nSamplesPerSec = format.samples_per_sec;
  out.Format.nAvgBytesPerSec = format.avg_bytes_per_sec;
  out.Format.nBlockAlign = format.block_align;
  out.Format.wBitsPerSample = format.bits_per_sample;
  // This tells Windows how many bytes follow the basic header. The valid bits, channel mask and
  // subformat filled in below are read only if it covers them.
  out.Format.cbSize = format.cb_size;
  out.Samples.wValidBitsPerSample = format.valid_bits_per_sample;
  out.dwChannelMask = format.channel_mask;
  static_assert(sizeof out.SubFormat == sizeof format.sub_format);
  // The subformat is held as raw bytes, so they must already be in the memory layout of a Windows
  // GUID. The assertion above keeps the copy from running past either side.
  std::memcpy(&out.SubFormat, format.sub_format.data(), sizeof out.SubFormat);
  return out;
}

// Takes ownership of the handle and closes it when the last shared owner goes. A stream client
// that was given the event is one of those owners.
class WasapiEvent final : public AudioEvent {
 public:
  explicit WasapiEvent(HANDLE handle) : handle_(handle) {}
  WasapiEvent(const WasapiEvent&) = delete;
  WasapiEvent& operator=(const WasapiEvent&) = delete;
  ~WasapiEvent() override { ::CloseHandle(handle_); }

  void set() override { ::SetEvent(handle_); }

  bool wait(std::chrono::nanoseconds timeout) override {
    // Whole milliseconds, rounded up so that a short wait still waits.
    const auto ns = timeout.count() < 0 ? 0 : timeout.count();
    // 1 ns becomes 1 ms, 1,000,000 ns stays 1 ms and 1,000,001 ns becomes 2 ms. Zero and negative
    // timeouts become 0, which polls without blocking.
    const auto ms = (ns + 999'999) / 1'000'000;
    // INFINITE is the largest DWORD and would mean waiting forever, so longer timeouts are capped
    // one below it.
    const DWORD limit = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
    // A timeout and a failed wait both return false. A successful wait also consumes the signal,
    // because `create_event` makes the event auto-reset.
    return ::WaitForSingleObject(handle_, limit) == WAIT_OBJECT_0;
  }

  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_;
};

// Copies packets out of the engine's buffer, so no engine pointer leaves this class.
// `block_align_` is the size of one frame in bytes and turns frame counts into byte counts.
class WasapiCaptureClient final : public AudioCaptureClient {
 public:
  WasapiCaptureClient(ComRef<IAudioCaptureClient> client, std::uint32_t block_align)
      : client_(std::move(client)), block_align_(block_align) {}

  AudioResult<std::uint32_t> next_packet_size() override {
    return com_value<UINT32>([&](UINT32* frames) { return client_->GetNextPacketSize(frames); });
  }

  // Takes one whole packet or none: get the engine's buffer, copy it, release it. `out` must hold
  // the packet's frames times the frame size; 480 frames of 8 bytes need 3840 bytes.
  AudioResult<CapturePacket> read_packet(std::span<std::byte> out) override {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    const HRESULT hr = client_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
    // This is a success code, so `FAILED` would let it through. It has to be caught first, and no
    // buffer was acquired that would need releasing.
    if (hr == AUDCLNT_S_BUFFER_EMPTY) return CapturePacket{0, 0};
    if (FAILED(hr)) return hr_fail(hr);
    // Widened before multiplying, so on a 64-bit build the product is not cut to 32 bits before it
    // is compared with the caller's space.
    const std::size_t bytes = std::size_t{frames} * block_align_;
    if (bytes > out.size()) {
      // Left unread for a caller with room; this call takes nothing.
      client_->ReleaseBuffer(0);
      return audio_fail(kAudclntEBufferTooLarge);
    }
    // A silent packet's buffer holds whatever the engine left there.
    if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0 || data == nullptr) {
      std::memset(out.data(), 0, bytes);
    } else {
      std::memcpy(out.data(), data, bytes);
    }
    // Releasing the full count moves the engine on to the next packet. It comes after the copy
    // because the data pointer is not valid once the buffer is released.
    if (const HRESULT released = client_->ReleaseBuffer(frames); FAILED(released)) {
      return hr_fail(released);
    }
    // The flags are passed on even for a packet that was zeroed here, so a caller can still tell
    // marked silence from samples that happen to be zero.
    return CapturePacket{frames, static_cast<std::uint32_t>(flags)};
  }

 private:
  ComRef<IAudioCaptureClient> client_;
  std::uint32_t block_align_;
};

class WasapiRenderClient final : public AudioRenderClient {
 public:
  WasapiRenderClient(ComRef<IAudioRenderClient> client, std::uint32_t block_align)
      : client_(std::move(client)), block_align_(block_align) {}

  // The span points straight into the engine's buffer and is valid only until `release_buffer`.
  // With 8-byte frames, asking for 960 frames gives 7680 bytes. Ask for no more than the buffer
  // size less the current padding.
  AudioResult<std::span<std::byte>> get_buffer(std::uint32_t frames) override {
    BYTE* data = nullptr;
    if (const HRESULT hr = client_->GetBuffer(frames, &data); FAILED(hr)) return hr_fail(hr);
    if (frames == 0) return std::span<std::byte>();
    return std::span<std::byte>(reinterpret_cast<std::byte*>(data),
                                std::size_t{frames} * block_align_);
  }

  // Completes the preceding `get_buffer`; `frames` may be lower than the count requested there,
  // but not higher. The flags go to the engine unchanged.
  AudioResult<> release_buffer(std::uint32_t frames, std::uint32_t flags) override {
    return com_call(client_->ReleaseBuffer(frames, flags));
  }

 private:
  ComRef<IAudioRenderClient> client_;
  std::uint32_t block_align_;
};

// One stream. The expected order is `initialize`, then `set_event_handle` for an event-driven
// stream, then the service, then `start`.
class WasapiClient final : public AudioClient {
 public:
  explicit WasapiClient(ComRef<IAudioClient> client) : client_(std::move(client)) {}

  AudioResult<DevicePeriod> device_period() override {
    REFERENCE_TIME default_period = 0;
    REFERENCE_TIME minimum_period = 0;
    if (auto got = com_call(client_->GetDevicePeriod(&default_period, &minimum_period)); !got) {
      return std::unexpected(got.error());
    }
    // Both periods are in units of 100 ns, so 100,000 stands for 10 ms. `initialize` takes its
    // durations in the same unit.
    return DevicePeriod{default_period, minimum_period};
  }

  AudioResult<> initialize(ShareMode mode, std::uint32_t stream_flags,
                           std::int64_t buffer_duration_hns, std::int64_t periodicity_hns,
                           const WaveFormat& format) override {
    const WAVEFORMATEXTENSIBLE wave = windows_format(format);
    auto initialized = com_call(client_->Initialize(
        mode == ShareMode::kShared ? AUDCLNT_SHAREMODE_SHARED : AUDCLNT_SHAREMODE_EXCLUSIVE,
        stream_flags, buffer_duration_hns, periodicity_hns, &wave.Format, nullptr));
    // Stored only on success, since the services use it to compute byte counts and must match the
    // format the stream really runs with.
    if (initialized) block_align_ = format.block_align;
    return initialized;
  }

  AudioResult<> set_event_handle(std::shared_ptr<AudioEvent> event) override {
    // Only an event of this system has a handle the engine can signal.
    const auto* ours = dynamic_cast<const WasapiEvent*>(event.get());
    // The cast gives null both for a null event and for another `AudioEvent` implementation, so
    // either is refused before the engine is asked.
    if (ours == nullptr) return audio_fail(kEInvalidArg);
    auto set = com_call(client_->SetEventHandle(ours->handle()));
    // The engine signals the handle for as long as the client lives.
    if (set) event_ = std::move(event);
    return set;
  }

  AudioResult<std::uint32_t> buffer_size() override {
    return com_value<UINT32>([&](UINT32* frames) { return client_->GetBufferSize(frames); });
  }

  AudioResult<std::uint32_t> current_padding() override {
    // Frames still queued in the buffer. A render loop subtracts this from the buffer size: 4800
    // less 3840 leaves 960 frames to write.
    return com_value<UINT32>([&](UINT32* frames) { return client_->GetCurrentPadding(frames); });
  }

  AudioResult<std::unique_ptr<AudioCaptureClient>> capture_service() override {
    return service<IAudioCaptureClient, WasapiCaptureClient, AudioCaptureClient>();
  }

  AudioResult<std::unique_ptr<AudioRenderClient>> render_service() override {
    return service<IAudioRenderClient, WasapiRenderClient, AudioRenderClient>();
  }

  AudioResult<> start() override { return com_call(client_->Start()); }

  AudioResult<> stop() override { return com_call(client_->Stop()); }

 private:
  // The stream's service `Interface`, wrapped in `Ours`.
  template <typename Interface, typename Ours, typename Base>
  AudioResult<std::unique_ptr<Base>> service() {
    auto got = com_object<Interface>([&](ComRef<Interface>& out) {
      return client_->GetService(__uuidof(Interface), out.put_void());
    });
    if (!got) return std::unexpected(got.error());
    // The frame size is copied into the wrapper at this point, which is why the stream has to be
    // initialized first.
    return std::make_unique<Ours>(std::move(*got), block_align_);
  }

  ComRef<IAudioClient> client_;
  std::shared_ptr<AudioEvent> event_;
  std::uint32_t block_align_ = 0;
};

class WasapiSessionList final : public AudioSessionList {
 public:
  explicit WasapiSessionList(ComRef<IAudioSessionEnumerator> sessions)
      : sessions_(std::move(sessions)) {}

  AudioResult<std::size_t> count() override {
    auto count = com_value<int>([&](int* out) { return sessions_->GetCount(out); });
    if (!count) return std::unexpected(count.error());
    // A negative count cast to `std::size_t` would become a huge number and send a caller's loop
    // far out of range.
    if (*count < 0) return audio_fail(kEFail);
    return static_cast<std::size_t>(*count);
  }

  // Fetches the session anew on each call and releases it on return, so the answer is the state at
  // that moment. The index should be below `count`.
  AudioResult<std::uint32_t> state(std::size_t index) override {
    auto session = com_object<IAudioSessionControl>([&](ComRef<IAudioSessionControl>& out) {
      return sessions_->GetSession(static_cast<int>(index), out.put());
    });
    if (!session) return std::unexpected(session.error());
    auto state = com_value<AudioSessionState>(
        [&](AudioSessionState* out) { return (*session)->GetState(out); });
    if (!state) return std::unexpected(state.error());
    return static_cast<std::uint32_t>(*state);
  }

 private:
  ComRef<IAudioSessionEnumerator> sessions_;
};

class WasapiSessionManager final : public AudioSessionManager {
 public:
  explicit WasapiSessionManager(ComRef<IAudioSessionManager2> manager)
      : manager_(std::move(manager)) {}

  AudioResult<std::unique_ptr<AudioSessionList>> sessions() override {
    auto sessions = com_object<IAudioSessionEnumerator>([&](ComRef<IAudioSessionEnumerator>& out) {
      return manager_->GetSessionEnumerator(out.put());
    });
    if (!sessions) return std::unexpected(sessions.error());
    return std::make_unique<WasapiSessionList>(std::move(*sessions));
  }

 private:
  ComRef<IAudioSessionManager2> manager_;
};

class WasapiEndpoint final : public AudioEndpoint {
 public:
  explicit WasapiEndpoint(ComRef<IMMDevice> device) : device_(std::move(device)) {}

  AudioResult<std::string> id() override {
    return com_text([&](wchar_t** text) { return device_->GetId(text); });
  }

  AudioResult<std::string> friendly_name() override {
    auto store = com_object<IPropertyStore>([&](ComRef<IPropertyStore>& out) {
      return device_->OpenPropertyStore(STGM_READ, out.put());
    });
    if (!store) return std::unexpected(store.error());
    PROPVARIANT value;
    ::PropVariantInit(&value);
    // The key has storage here because `initguid.h` is included before the header that declares
    // it; reversing those two includes would leave the key declared but not defined.
    if (const HRESULT hr = (*store)->GetValue(PKEY_Device_FriendlyName, &value); FAILED(hr)) {
      return hr_fail(hr);
    }
    // The text is converted into a separate string first, so clearing the variant afterwards does
    // not affect the returned name.
    auto name = com_text([&](wchar_t** text) { return ::PropVariantToStringAlloc(value, text); });
    ::PropVariantClear(&value);
    return name;
  }

  AudioResult<std::uint32_t> state() override {
    auto state = com_value<DWORD>([&](DWORD* out) { return device_->GetState(out); });
    if (!state) return std::unexpected(state.error());
    return static_cast<std::uint32_t>(*state);
  }

  AudioResult<DataFlow> data_flow() override {
    // The direction is not part of `IMMDevice`; the same object offers it through `IMMEndpoint`.
    auto endpoint = query_interface<IMMEndpoint>(device_);
    if (!endpoint) return std::unexpected(endpoint.error());
    auto got = com_value<EDataFlow>([&](EDataFlow* out) { return (*endpoint)->GetDataFlow(out); });
    if (!got) return std::unexpected(got.error());
    switch (const EDataFlow flow = *got) {
      case eRender:
        return DataFlow::kRender;
      case eCapture:
        return DataFlow::kCapture;
      default:
        // Passed on outside the two directions, as the faulty driver answered it.
        return static_cast<DataFlow>(flow);
    }
  }

  AudioResult<std::unique_ptr<AudioClient>> activate_client() override {
    auto client = activate<IAudioClient>();
    if (!client) return std::unexpected(client.error());
    return std::make_unique<WasapiClient>(std::move(*client));
  }

  AudioResult<std::unique_ptr<AudioSessionManager>> activate_session_manager() override {
    auto manager = activate<IAudioSessionManager>();
    if (!manager) return std::unexpected(manager.error());
    // The session enumerator is offered only by the second version of the interface. The first
    // reference is released on return, while the queried one keeps the object alive.
    auto manager2 = query_interface<IAudioSessionManager2>(*manager);
    if (!manager2) return std::unexpected(manager2.error());
    return std::make_unique<WasapiSessionManager>(std::move(*manager2));
  }

 private:
  template <typename Interface>
  AudioResult<ComRef<Interface>> activate() {
    return com_object<Interface>([&](ComRef<Interface>& out) {
      return device_->Activate(__uuidof(Interface), CLSCTX_ALL, nullptr, out.put_void());
    });
  }

  ComRef<IMMDevice> device_;
};

// Shared by lookup by index and lookup of the default, so a failed lookup passes its error on and
// a found device is wrapped in one place.
AudioResult<std::unique_ptr<AudioEndpoint>> endpoint_from(AudioResult<ComRef<IMMDevice>> device) {
  if (!device) return std::unexpected(device.error());
  return std::make_unique<WasapiEndpoint>(std::move(*device));
}

class WasapiEndpointCollection final : public EndpointCollection {
 public:
  explicit WasapiEndpointCollection(ComRef<IMMDeviceCollection> collection)
      : collection_(std::move(collection)) {}

  AudioResult<std::size_t> count() override {
    auto count = com_value<UINT>([&](UINT* out) { return collection_->GetCount(out); });
    if (!count) return std::unexpected(count.error());
    // The collection is a snapshot taken when it was enumerated, so devices added later do not
    // change this count.
    return std::size_t{*count};
  }

  AudioResult<std::unique_ptr<AudioEndpoint>> item(std::size_t index) override {
    return endpoint_from(com_object<IMMDevice>([&](ComRef<IMMDevice>& out) {
      return collection_->Item(static_cast<UINT>(index), out.put());
    }));
  }

 private:
  ComRef<IMMDeviceCollection> collection_;
};

class WasapiEnumerator final : public DeviceEnumerator {
 public:
  explicit WasapiEnumerator(ComRef<IMMDeviceEnumerator> enumerator)
      : enumerator_(std::move(enumerator)) {}

  AudioResult<std::unique_ptr<EndpointCollection>> endpoints(DataFlow flow,
                                                             std::uint32_t state_mask) override {
    auto collection = com_object<IMMDeviceCollection>([&](ComRef<IMMDeviceCollection>& out) {
      // The state mask reaches Windows unchanged and decides which devices are listed, such as
      // only the active ones.
      return enumerator_->EnumAudioEndpoints(windows_flow(flow), state_mask, out.put());
    });
    if (!collection) return std::unexpected(collection.error());
    return std::make_unique<WasapiEndpointCollection>(std::move(*collection));
  }

  AudioResult<std::unique_ptr<AudioEndpoint>> default_endpoint(DataFlow flow) override {
    return endpoint_from(com_object<IMMDevice>(
        [&](ComRef<IMMDevice>& out) {
          // The role is fixed to the console default; Windows can hold different defaults for its
          // other roles.
          return enumerator_->GetDefaultAudioEndpoint(windows_flow(flow), eConsole, out.put());
        },
        kENotFound));
  }

 private:
  static EDataFlow windows_flow(DataFlow flow) {
    // Any value other than `kCapture` selects render, including an out-of-range direction that
    // `data_flow` may have passed on.
    return flow == DataFlow::kCapture ? eCapture : eRender;
  }

  ComRef<IMMDeviceEnumerator> enumerator_;
};

// Keeps the calling thread's scheduling registration for as long as it lives. It must be destroyed
// on the thread that registered, because Windows reverts the task on the calling thread.
class WasapiThreadRegistration final : public AudioThreadRegistration {
 public:
  explicit WasapiThreadRegistration(HANDLE task) : task_(task) {}
  WasapiThreadRegistration(const WasapiThreadRegistration&) = delete;
  WasapiThreadRegistration& operator=(const WasapiThreadRegistration&) = delete;
  ~WasapiThreadRegistration() override { ::AvRevertMmThreadCharacteristics(task_); }

 private:
  HANDLE task_;
};

// Holds no state of its own; what an instance can do depends on the apartment of the thread that
// calls it.
class WasapiAudioSystem final : public AudioSystem {
 public:
  AudioResult<std::uint32_t> join_apartment(Apartment apartment) override {
    const HRESULT hr = ::CoInitializeEx(nullptr, apartment == Apartment::kMultiThreaded
                                                     ? COINIT_MULTITHREADED
                                                     : COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) return hr_fail(hr);
    // The success code is returned because S_OK and S_FALSE differ: the second means the thread
    // had already joined. Both need a matching `leave_apartment`, while a failed join needs none.
    return static_cast<std::uint32_t>(hr);
  }

  void leave_apartment() override { ::CoUninitialize(); }

  AudioResult<std::unique_ptr<DeviceEnumerator>> create_enumerator() override {
    auto enumerator = com_object<IMMDeviceEnumerator>([](ComRef<IMMDeviceEnumerator>& out) {
      return ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                __uuidof(IMMDeviceEnumerator), out.put_void());
    });
    if (!enumerator) return std::unexpected(enumerator.error());
    return std::make_unique<WasapiEnumerator>(std::move(*enumerator));
  }

  AudioResult<std::shared_ptr<AudioEvent>> create_event() override {
    // The two FALSE arguments make the event auto-reset and initially unsignalled. One wait takes
    // the signal, and several `set` calls before that wait count as one.
    const HANDLE event = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) return last_error_fail();
    return std::make_shared<WasapiEvent>(event);
  }

  AudioResult<std::unique_ptr<AudioThreadRegistration>> register_audio_thread() override {
    DWORD task_index = 0;
    // The index starts at 0 to request a new task group; Windows writes the group's identifier
    // back, and it is not kept.
    const HANDLE task = ::AvSetMmThreadCharacteristicsW(L"Audio", &task_index);
    if (task == nullptr) return last_error_fail();
    return std::make_unique<WasapiThreadRegistration>(task);
  }
};

}  // namespace

// Makes no Windows audio or COM call, so it can run before the thread has joined an apartment.
std::unique_ptr<AudioSystem> make_wasapi_audio_system() {
  return std::make_unique<WasapiAudioSystem>();
}

}  // namespace nyra::audio
