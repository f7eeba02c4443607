#include <chrono>
#include <thread>

#include "app/tasks.h"
#include "platform/http.h"

int main() {
  platform::HttpGlobalInit();
  app::RunCollector();
}
