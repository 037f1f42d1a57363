#include "platform/thread_name.h"

#include <pthread.h>

namespace lanternwick::platform {

void name_this_thread(const std::string& name) {
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace lanternwick::platform
