/*
 * Keeps typed option and argument values in one object of named variants and turns them back into
 * C++ types on reading. set converts with to_variant, stores the result and may record the name as
 * provided; get looks the name up and converts back with from_variant. The two converters mirror
 * each other branch by branch, so a change to the stored form in one needs the same change in the
 * other.
 */
#include "console/cli/context.hpp"

#include <type_traits>
#include <variant>

namespace ze::console::cli {

using core::containers::variant;

namespace {

// The primary template has no element member, so a type that is neither a handled scalar nor a
// vector fails to compile in the converters.
template <class T>
struct is_vector : std::false_type {};
template <class E>
struct is_vector<std::vector<E>> : std::true_type {
    using element = E;
};

template <class T>
variant to_variant(const T& value) {
    if constexpr (std::is_same_v<T, int>) {
        // Integers are stored as long, the alternative that from_variant asks for.
        return variant(static_cast<long>(value));
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
        return variant(value);
    } else {
        variant::list list;
        // Naming the element type keeps vector<bool> elements as bool, whatever type its iterator
        // yields.
        for (const auto& element : value) list.push_back(to_variant<typename is_vector<T>::element>(element));
        return variant(std::move(list));
    }
}

template <class T>
T from_variant(const variant& value) {
    if constexpr (std::is_same_v<T, int>) {
        // A value stored by set<int> began as an int, so narrowing it back loses nothing.
        return static_cast<int>(std::get<long>(value));
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
        return std::get<T>(value);
    } else {
        T result;
        // An empty list holds no trace of its element type, so it reads back as an empty vector of
        // whichever element type is asked for.
        for (const auto& element : std::get<variant::list>(value)) {
            result.push_back(from_variant<typename is_vector<T>::element>(element));
        }
        return result;
    }
}

}  // namespace

template <class T>
void context::set(std::string_view name, T value, bool was_given) {
    std::string key(name);
    values.property_set(key, to_variant<T>(value));
    // The key is moved from here, so this has to come after property_set has used it.
    if (was_given) provided.insert(std::move(key));
}

bool context::has(std::string_view name) const { return values.property_get_variant(std::string(name)).has_value(); }

bool context::was_provided(std::string_view name) const { return provided.count(std::string(name)) != 0; }

template <class T>
T context::get(std::string_view name) const {
    auto value = values.property_get_variant(std::string(name));
    if (!value) {
        throw context_error("ze::console::cli::context::get: no value stored for '" + std::string(name) + "'");
    }
    return from_variant<T>(*value);
}

// The template bodies are visible in this source file alone, so other sources can link only
// against the types listed here; a new type needs a line for set and one for get.
template void context::set<int>(std::string_view, int, bool);
template void context::set<bool>(std::string_view, bool, bool);
template void context::set<std::string>(std::string_view, std::string, bool);
template void context::set<std::vector<int>>(std::string_view, std::vector<int>, bool);
template void context::set<std::vector<bool>>(std::string_view, std::vector<bool>, bool);
template void context::set<std::vector<std::string>>(std::string_view, std::vector<std::string>, bool);

template int context::get<int>(std::string_view) const;
template bool context::get<bool>(std::string_view) const;
template std::string context::get<std::string>(std::string_view) const;
template std::vector<int> context::get<std::vector<int>>(std::string_view) const;
template std::vector<bool> context::get<std::vector<bool>>(std::string_view) const;
template std::vector<std::string> context::get<std::vector<std::string>>(std::string_view) const;

}  // namespace ze::console::cli
