// Makes every thread started while it lives fail to start: the default stack size it sets
// cannot be mapped, so thread creation reports an error.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace bridge_test {

class ThreadStartFailure {
 public:
  ThreadStartFailure() {
    pthread_getattr_default_np(&m_saved);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t(1) << 47);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~ThreadStartFailure() {
    pthread_setattr_default_np(&m_saved);
    pthread_attr_destroy(&m_saved);
  }
  ThreadStartFailure(const ThreadStartFailure&) = delete;
  ThreadStartFailure& operator=(const ThreadStartFailure&) = delete;

 private:
  pthread_attr_t m_saved;
};

}  // namespace bridge_test
