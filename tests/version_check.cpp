// Prints, for the version texts given on the command line (built, running),
// what the load-time version check makes of them:
//   <major.minor of running>|<1 when they match, else 0>
#include <cstdio>

#include "../src/version.hpp"

// The check runs at compile time too.
static_assert(version::matches("3.12", "3.12.1 (main, Jan  1 2024, 00:00:00) [GCC 12.2.0]"));
static_assert(!version::matches("3.1", "3.10.2"));

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s BUILT RUNNING\n", argv[0]);
        return 2;
    }
    std::string_view major_minor = version::major_minor(argv[2]);
    std::printf("%.*s|%d\n", static_cast<int>(major_minor.size()), major_minor.data(),
                version::matches(argv[1], argv[2]) ? 1 : 0);
    return 0;
}
