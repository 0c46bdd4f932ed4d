// sqlparse entry point (see SqlParse.h).
#include <iostream>
#include <string>
#include <vector>

#include "tools/sqlparse/SqlParse.h"

// Skips the program name, so Run sees only real arguments, and returns Run's code.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return sqlparse::Run(args, std::cin, std::cout, std::cerr);
}
