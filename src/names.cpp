#include "names.hpp"

Names names;

int names_init() {
    if (names.request_kwnames != nullptr) {
        return 0;
    }
#define HELPER_NAME_INIT(member, text)                          \
    if (names.member == nullptr) {                              \
        names.member = PyUnicode_InternFromString(text);        \
        if (names.member == nullptr) {                          \
            return -1;                                          \
        }                                                       \
    }
    HELPER_NAMES(HELPER_NAME_INIT)
#undef HELPER_NAME_INIT
    names.request_kwnames = PyTuple_Pack(3, names.body, names.headers, names.allow_503);
    return names.request_kwnames == nullptr ? -1 : 0;
}
