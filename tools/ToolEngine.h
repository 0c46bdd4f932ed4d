// The engine a command-line tool runs on: started and registered for the
// run, as the engine tests do; the one registered before comes back
// afterwards.
#pragma once

#include "dbengine/core/EngineManager.h"

namespace ostrak {

class TOstrakToolEngine {
 public:
  TOstrakToolEngine() : previous_(GetEngineManager()) {
    engine_.Startup("ostrak.lck", {}, {}, {}, 0, 0, {}, 0, 0, false, {}, {}, {}, 0);
    RegisterEngineManager(&engine_);
  }
  ~TOstrakToolEngine() { RegisterEngineManager(previous_); }
  TOstrakToolEngine(const TOstrakToolEngine&) = delete;
  TOstrakToolEngine& operator=(const TOstrakToolEngine&) = delete;
  TOstrakEngineManager& Engine() { return engine_; }

 private:
  TOstrakEngineManager* previous_;
  TOstrakEngineManager engine_;
};

}  // namespace ostrak
