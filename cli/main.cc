// The `lanternwick` command-line tool: a client of the account service's control channel.
#include <cstdio>

int main() {
  std::fputs("The Lanternwick account service is not built yet.\n", stderr);
  return 1;
}
