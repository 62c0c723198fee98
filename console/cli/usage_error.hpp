#pragma once
// A mistake on the command line: an unknown option, a missing or refused value.
#include <stdexcept>

namespace ze::console::cli {

class usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace ze::console::cli
