#include "platform/task.h"

#include <exception>
#include <system_error>
#include <thread>

#include "platform/text.h"

namespace platform {

void Go(std::function<void()> fn) {
  try {
    std::thread([fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        Println("task failed:", e.what());
      }
    }).detach();
  } catch (const std::system_error& e) {
    Println("task start failed:", e.what());
  }
}

}  // namespace platform
