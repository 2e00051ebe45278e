// The load-time check that the running interpreter is the one the module was
// built for.  Plain C++ so that it can be exercised on its own.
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

}  // namespace version
