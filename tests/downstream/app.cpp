// The default simulation through the installed library, as the program runs it.
#include <tarvo/stages.hpp>

#include <cstdio>
#include <memory>

int main() {
  const auto s = std::make_unique<tarvo::Simulation>();
  try {
    tarvo::init(*s);
    tarvo::run(*s);
    tarvo::finish_console(s->rt);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "app: %s\n", e.what());
    return 1;
  }
  return 0;
}
