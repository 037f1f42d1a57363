#include "platform/sized_thread.h"

#include <pthread.h>

#include <cstring>
#include <utility>

namespace lanternwick {

struct SizedThread::Handle {
  pthread_t id;
};

namespace {

void* run_body(void* raw) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  (*body)();
  return nullptr;
}

}  // namespace

SizedThread::SizedThread() = default;
SizedThread::SizedThread(SizedThread&&) noexcept = default;

SizedThread& SizedThread::operator=(SizedThread&& other) noexcept {
  if (this != &other) {
    detach();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

SizedThread::~SizedThread() { detach(); }

Result<SizedThread> SizedThread::start(size_t stack_bytes, std::function<void()> body, std::string_view name) {
  if (!name.empty()) {
    // Named from inside, so the name is in place before the body's first step.
    body = [name = std::string(name.substr(0, 15)), inner = std::move(body)] {
      pthread_setname_np(pthread_self(), name.c_str());
      inner();
    };
  }
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0) {
    return Error{std::string("Could not start a thread: ") + std::strerror(rc) + "."};
  }
  int rc = stack_bytes == kSystemStackSize ? 0 : pthread_attr_setstacksize(&attributes, stack_bytes);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t id{};
  if (rc == 0) rc = pthread_create(&id, &attributes, run_body, owned.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) return Error{std::string("Could not start a thread: ") + std::strerror(rc) + "."};
  owned.release();
  SizedThread thread;
  thread.handle_ = std::make_unique<Handle>(Handle{id});
  return thread;
}

void SizedThread::join() {
  if (!handle_) return;
  pthread_join(handle_->id, nullptr);
  handle_.reset();
}

void SizedThread::detach() {
  if (!handle_) return;
  pthread_detach(handle_->id);
  handle_.reset();
}

}  // namespace lanternwick
