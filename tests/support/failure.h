// The message of the ImportFailure an action raises, or "" when it raises none: the tests' one way to compare a
// failure with the exact Japanese sentence the user would see.
#pragma once

#include <functional>
#include <string>

#include "core/errors.h"

namespace merovane::testing {

inline std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ImportFailure& error) {
        return error.what();
    }
    return "";
}

}  // namespace merovane::testing
