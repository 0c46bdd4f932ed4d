// sqlcli entry point (see SqlCli.h).
#include <iostream>
#include <string>
#include <vector>

#include "tools/sqlcli/SqlCli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return sqlcli::Run(args, std::cin, std::cout, std::cerr);
}
