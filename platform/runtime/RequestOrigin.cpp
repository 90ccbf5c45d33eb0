/*
 * Holds one function-local static string, built on first use, that the setter, clearer and reader
 * share.
 */
#include "platform/runtime/RequestOrigin.h"

namespace {

std::string& Origin() {
    static std::string origin;
    return origin;
}

}  // namespace

void SetRequestOrigin(std::string_view origin) { Origin().assign(origin); }

void ClearRequestOrigin() { Origin().clear(); }

// A later set or clear changes the text behind this reference.
const std::string& CurrentRequestOrigin() { return Origin(); }
