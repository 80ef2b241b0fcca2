#pragma once

#include <pthread.h>

#include <cstddef>

namespace jyr_test {

// While it lives, no new thread can start: the default stack of a new thread is made larger
// than the address space.
class ThreadStartsFail {
 public:
  ThreadStartsFail() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t{1} << 50);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~ThreadStartsFail() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  ThreadStartsFail(const ThreadStartsFail&) = delete;
  ThreadStartsFail& operator=(const ThreadStartsFail&) = delete;

 private:
  pthread_attr_t saved_;
};

}  // namespace jyr_test
