// Scans the control folder given as the argument and prints how many shims it advertises.
#include <kestal/relay_client/relay_client.hpp>

#include <cstdio>

int main(int argc, char **argv) {
  if (argc != 2) {
    return 2;
  }
  const auto found = kestal::relay_client::scan(argv[1]);
  if (!found) {
    std::fprintf(stderr, "%s\n", found.error().message().c_str());
    return 1;
  }
  std::printf("shims: %zu\n", found->size());
  return 0;
}
