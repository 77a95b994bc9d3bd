#pragma once

#include <string>
#include <vector>

#include "states/annotated_fock_state.h"
#include "states/fock_state.h"

// The states the tests write as literals, built in one call.
namespace test_support {

inline FockState fs(std::vector<int> const& counts) {
    return FockState(counts);
}

inline AnnotatedFockState afs(std::string const& text) {
    return AnnotatedFockState(text);
}

}  // namespace test_support
