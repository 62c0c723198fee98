// compare over any bytes: a total order (reflexive, antisymmetric, transitive), and
// satisfies agrees with it. The input is cut into three versions at two bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "ze/pm/model/version_constraint.hpp"

using ze::pm::version_constraint;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t first = size > 0 ? data[0] % (size + 1) : 0;
    std::size_t second = size > 1 ? data[1] % (size + 1) : 0;
    if (first > second) std::swap(first, second);
    std::string_view a = text.substr(0, first);
    std::string_view b = text.substr(first, second - first);
    std::string_view c = text.substr(second);

    int ab = version_constraint::compare(a, b);
    int bc = version_constraint::compare(b, c);
    int ac = version_constraint::compare(a, c);
    if (version_constraint::compare(a, a) != 0) std::abort();
    if (version_constraint::compare(b, a) != -ab) std::abort();
    if (ab <= 0 && bc <= 0 && ac > 0) std::abort();
    if (ab >= 0 && bc >= 0 && ac < 0) std::abort();
    if (version_constraint::satisfies(a, ">=", b) != (ab >= 0)) std::abort();
    if (version_constraint::satisfies(a, "!=", b) != (ab != 0)) std::abort();
    return 0;
}
