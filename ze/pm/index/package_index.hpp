#pragma once
#include <string_view>

namespace ze::pm::index {

class package_index {
public:
    // Whether a text names a package: a plain name, or "@", a plain scope, "/" and a
    // plain name. A plain name is 1 to 64 of a-z 0-9 + . _ -, starting with a letter or
    // a digit.
    static bool name_valid(std::string_view name);
};

}  // namespace ze::pm::index
