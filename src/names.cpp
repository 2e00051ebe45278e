/*
 * Defines the global table of texts and fills it: names_init() interns each listed text, then
 * packs three of them into the keyword tuple.
 */
#include "names.hpp"

Names names;

int names_init() {
    // The tuple is stored last, so once it is set every text is too. After a failure it is still
    // null, and the next call makes just what is missing.
    if (names.request_kwnames) {
        return 0;
    }
#define HELPER_NAME_INIT(member, text)                                  \
    if (!names.member) {                                                \
        Ref made = Ref::steal(PyUnicode_InternFromString(text));        \
        if (!made) {                                                    \
            return -1;                                                  \
        }                                                               \
        names.member.keep(std::move(made));                             \
    }
    HELPER_NAMES(HELPER_NAME_INIT)
#undef HELPER_NAME_INIT
    Ref kwnames = Ref::steal(PyTuple_Pack(3, names.body.get(), names.headers.get(),
                                          names.allow_503.get()));
    if (!kwnames) {
        return -1;
    }
    names.request_kwnames.keep(std::move(kwnames));
    return 0;
}
