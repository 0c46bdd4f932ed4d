// The engine a command-line tool, benchmark or fuzz target runs on: started
// and registered for the run, as the engine tests do; it shuts down while
// still registered, then the one registered before comes back.
#pragma once

#include "dbengine/core/EngineManager.h"

namespace ostrak {

class TOstrakToolEngine {
 public:
  TOstrakToolEngine() : previous_(GetEngineManager()) {
    engine_.Startup("ostrak.lck", {}, {}, {}, 0, 0, {}, 0, 0, false, {}, {}, {}, 0);
    RegisterEngineManager(&engine_);
  }
  ~TOstrakToolEngine() {
    try {
      engine_.Shutdown();
    } catch (...) {
      // As the manager's own destructor: nothing escapes the end of a run.
    }
    RegisterEngineManager(previous_);
  }
  TOstrakToolEngine(const TOstrakToolEngine&) = delete;
  TOstrakToolEngine& operator=(const TOstrakToolEngine&) = delete;
  TOstrakEngineManager& Engine() { return engine_; }

 private:
  TOstrakEngineManager* previous_;
  TOstrakEngineManager engine_;
};

}  // namespace ostrak
