// exprdump entry point (see ExprDump.h).
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/exprdump/ExprDump.h"

namespace {

// One length-prefixed field of a --serve request: "<length>\n<bytes>".
bool ReadField(std::istream& in, std::string& field) {
  size_t length = 0;
  if (!(in >> length) || in.get() != '\n') return false;
  field.assign(length, '\0');
  return length == 0 || static_cast<bool>(in.read(field.data(), static_cast<std::streamsize>(length)));
}

// --serve: runs one request after another from stdin, each an argument list
// ("<count>\n" and the arguments as fields), and answers each with
// "<exit code> <output length> <error length>\n" and the two texts. A test
// that evaluates many expressions starts the program once, not once each.
int Serve() {
  std::ios::sync_with_stdio(false);
  for (std::string count; std::getline(std::cin, count);) {
    std::vector<std::string> args;
    try {
      args.resize(std::stoul(count));
    } catch (const std::exception&) {
      std::cerr << "exprdump --serve: '" << count << "' is not an argument count\n";
      return 2;
    }
    for (std::string& a : args) {
      if (!ReadField(std::cin, a)) {
        std::cerr << "exprdump --serve: a request ends inside an argument\n";
        return 2;
      }
    }
    std::istringstream none;
    std::ostringstream out, err;
    const int code = exprdump::Run(args, none, out, err);
    std::cout << code << ' ' << out.str().size() << ' ' << err.str().size() << '\n' << out.str() << err.str();
    std::cout.flush();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--serve") return Serve();
  return exprdump::Run(args, std::cin, std::cout, std::cerr);
}
