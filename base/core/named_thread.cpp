/*
 * Runs each body on a pthread and brings its outcome back through a shared Record. spawn fills the
 * Record and hands a reference to entry, which names the thread, runs the body under a catch and
 * stores the end; join waits and takes that end. Handle and thread hold separate references, so a
 * dropped handle leaves the thread its Record. An empty record_ marks a handle as not joinable.
 */
#include "base/core/named_thread.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "base/core/fault.h"

namespace nyra {

struct NamedThread::Record {
  std::string name;
  std::function<void()> body;
  std::atomic<bool> finished{false};
  ThreadEnd end;  // written by the thread before `finished` is set
};

namespace {
thread_local const std::string* tls_thread_name = nullptr;
const std::string kNoName;
}  // namespace

const std::string& current_thread_name() {
  return tls_thread_name != nullptr ? *tls_thread_name : kNoName;
}

std::string os_thread_name(const std::string& name) {
  constexpr std::size_t kMaxBytes = 15;
  if (name.size() <= kMaxBytes) return name;
  // name[cut] is the first byte left out. If it continues a character, the cut moves back to that
  // character's first byte: with a two-byte letter at bytes 14 and 15, cut goes from 15 to 14.
  std::size_t cut = kMaxBytes;
  // Step back over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

void report_thread_fault(const std::string& name, const ThreadEnd& end) {
  if (!end.faulted) return;
  std::fprintf(stderr, "%s ended by a fault: %s\n", name.c_str(), end.message.c_str());
  std::fflush(stderr);
}

std::string os_error_text(int error_number) {
  char buffer[256];
#ifdef _WIN32
  // The C run-time's form: fills the buffer (C11 Annex K order of arguments).
  const char* text =
      strerror_s(buffer, sizeof buffer, error_number) == 0 ? buffer : "unknown error";
#else
  // This is the GNU form, which may return a fixed string and leave `buffer` untouched, so the
  // returned pointer is what counts.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
#endif
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

void* NamedThread::entry(void* arg) {
  // The thread owns one reference to its record for its whole life.
  const std::unique_ptr<std::shared_ptr<Record>> start(static_cast<std::shared_ptr<Record>*>(arg));
  const std::shared_ptr<Record> record = *start;
  tls_thread_name = &record->name;
  // An unnamed thread keeps what the system gave it (on Linux, its creator's name).
  if (!record->name.empty())
    pthread_setname_np(pthread_self(), os_thread_name(record->name).c_str());
  try {
    record->body();
  } catch (const std::exception& e) {
    record->end = ThreadEnd{true, e.what()};
  } catch (...) {
    record->end = ThreadEnd{true, "unknown fault"};
  }
  // Done before `finished` is set, so whoever sees is_finished() return true knows the record's
  // captures are already destroyed.
  record->body = nullptr;  // release captured state on this thread
  // The record may be freed when this function returns; code that runs later on this thread must
  // not find a dangling name.
  tls_thread_name = nullptr;
  record->finished.store(true, std::memory_order_release);
  return nullptr;
}

Result<NamedThread> NamedThread::spawn(std::string name, std::function<void()> body,
                                       ThreadOptions options) {
  auto record = std::make_shared<Record>();
  record->name = std::move(name);
  record->body = std::move(body);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (options.stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, options.stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return fail(os_error_text(rc));
    }
  }
  // pthread_create passes a single pointer, so the reference travels in a heap box. The unique_ptr
  // frees the box when creation fails; after success the new thread may already have deleted it,
  // and release() merely forgets the pointer.
  auto start = std::make_unique<std::shared_ptr<Record>>(record);
  NamedThread thread;
  int rc = pthread_create(&thread.handle_, &attr, &NamedThread::entry, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));
  start.release();  // the new thread owns it now
  thread.record_ = std::move(record);
  return thread;
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(other.handle_), record_(std::move(other.record_)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far must be detached before its handle is overwritten, or nothing could
    // join or detach it later.
    abandon();
    handle_ = other.handle_;
    record_ = std::move(other.record_);
  }
  return *this;
}

NamedThread::~NamedThread() { abandon(); }

void NamedThread::abandon() {
  if (record_ != nullptr) {
    pthread_detach(handle_);
    record_.reset();
  }
}

bool NamedThread::is_finished() const {
  return record_ != nullptr && record_->finished.load(std::memory_order_acquire);
}

ThreadEnd NamedThread::join() {
  if (record_ == nullptr) raise_fault("join of a thread that is not joinable");
  pthread_join(handle_, nullptr);
  // The thread is gone after pthread_join, so its end can be moved out without looking at
  // `finished`.
  ThreadEnd end = std::move(record_->end);
  record_.reset();
  return end;
}

const std::string& NamedThread::name() const {
  return record_ != nullptr ? record_->name : kNoName;
}

}  // namespace nyra
