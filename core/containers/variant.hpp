#pragma once
// A dynamically typed value: one of a fixed set of alternatives, lists and maps of
// itself included. The order of the alternatives is fixed, since callers rely on index().
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <variant>

namespace ze::core::containers {

class variant;

namespace detail {
using variant_base = std::variant<bool,                            // 0
                                  long,                            // 1
                                  unsigned long,                   // 2
                                  double,                          // 3
                                  std::string,                     // 4
                                  std::deque<variant>,             // 5
                                  std::map<std::string, variant>,  // 6
                                  int,                             // 7
                                  std::nullptr_t>;                 // 8
}  // namespace detail

class variant : public detail::variant_base {
public:
    using list = std::deque<variant>;
    using map = std::map<std::string, variant>;
    using null = std::nullptr_t;

    using detail::variant_base::variant_base;
    using detail::variant_base::operator=;

    variant() = default;

    const detail::variant_base& base() const { return *this; }
    detail::variant_base& base() { return *this; }
};

inline bool operator==(const variant& a, const variant& b) { return a.base() == b.base(); }

}  // namespace ze::core::containers
