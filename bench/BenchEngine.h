// The engine manager a benchmark runs on: started and registered for the
// object's life.
#pragma once

#include "dbengine/core/EngineManager.h"

namespace bench {

struct Engine {
  Engine() {
    manager.Startup("ostrak.lck", {}, {}, {}, 0, 0, {}, 0, 0, false, {}, {}, {}, 0);
    ostrak::RegisterEngineManager(&manager);
  }
  ~Engine() {
    manager.Shutdown();
    ostrak::RegisterEngineManager(nullptr);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ostrak::TOstrakEngineManager manager;
};

}  // namespace bench
