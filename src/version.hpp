// The load-time check that the running interpreter is the one the module was
// built for.  Plain constexpr C++: the cases below are checked by the
// compiler wherever the module is built, every interpreter and architecture
// included, at no cost at run time.
#pragma once

#include <string_view>

namespace version {

// The "major.minor" at the start of an interpreter's version text
// ("3.12.1 (main, ...)" gives "3.12"); empty when the text does not start so.
constexpr std::string_view major_minor(std::string_view text) {
    size_t i = 0;
    auto digits = [&]() {
        size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
        return i > start;
    };
    if (!digits() || i >= text.size() || text[i] != '.') {
        return {};
    }
    ++i;
    if (!digits()) {
        return {};
    }
    return text.substr(0, i);
}

// True when `built` ("3.11") names the same major and minor version as the
// start of `running` (the interpreter's full version text).
constexpr bool matches(std::string_view built, std::string_view running) {
    std::string_view running_major_minor = major_minor(running);
    return !running_major_minor.empty() && running_major_minor == built;
}

// The check's cases: built, running, the major.minor read from running, and
// whether they match.  A wrong answer stops the build.
namespace checks {

constexpr bool gives(std::string_view built, std::string_view running,
                     std::string_view major_minor_of_running, bool match) {
    return major_minor(running) == major_minor_of_running && matches(built, running) == match;
}

static_assert(gives("3.11", "3.11.7 (main, May  9 2026, 07:35:25) [GCC 12.2.0]", "3.11", true));
static_assert(gives("3.12", "3.12.1 (main, Jan  1 2024) [GCC 12.2.0]", "3.12", true));
static_assert(gives("3.8", "3.8.18 (default, May  9 2026, 07:33:04) \n[GCC 12.2.0]", "3.8", true));
static_assert(gives("3.13", "3.13.0rc1 (main)", "3.13", true));
static_assert(gives("3.12", "3.12.0a1+ (heads/main)", "3.12", true));
static_assert(gives("3.12", "3.12", "3.12", true));
static_assert(gives("10.2", "10.2.0", "10.2", true));
// Another minor version, also where the first and third characters agree.
static_assert(gives("3.11", "3.12.1 (main, Jan  1 2024) [GCC 12.2.0]", "3.12", false));
static_assert(gives("3.1", "3.10.2 (main)", "3.10", false));
static_assert(gives("3.10", "3.1.5", "3.1", false));
static_assert(gives("3.11", "3.110.0", "3.110", false));
static_assert(gives("3.11", "3.1", "3.1", false));
static_assert(gives("3.9", "3.98.1", "3.98", false));
static_assert(gives("4.1", "3.1.0", "3.1", false));
static_assert(gives("3.11", "03.11.1", "03.11", false));
// Running texts that do not start with major.minor.
static_assert(gives("3.11", "", "", false));
static_assert(gives("3.11", "3", "", false));
static_assert(gives("3.11", "3.", "", false));
static_assert(gives("3.11", "3.x", "", false));
static_assert(gives("3.11", "3..11", "", false));
static_assert(gives("3.11", ".11.7", "", false));
static_assert(gives("3.11", " 3.11.7", "", false));
static_assert(gives("3.11", "x3.11", "", false));
static_assert(gives("3.11", "3-11", "", false));
static_assert(gives("", "", "", false));
static_assert(gives("", "abc", "", false));

}  // namespace checks

}  // namespace version
