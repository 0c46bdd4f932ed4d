// exprdump entry point (see ExprDump.h).
#include <iostream>
#include <string>
#include <vector>

#include "tools/exprdump/ExprDump.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return exprdump::Run(args, std::cin, std::cout, std::cerr);
}
