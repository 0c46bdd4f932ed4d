// Placeholder start-up until the windows exist.
#include <cstdio>

int main() {
  std::puts("korvex: lap timing (console build)");
  return 0;
}
