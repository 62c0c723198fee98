/*
 * Builds objects and arrays from lists, merges one object into another, and reads or writes single
 * places inside a container. A reference keeps the parent's variant with a key or index and looks
 * the place up again on each access, so it can name a member that does not exist yet. The parent
 * must outlive it.
 */
#include "console/repl/value.hpp"

#include <stdexcept>

#include "core/compiler/inlining_warnings.hpp"

// GCC 12 takes the string of a moved-from variant, destroyed below, for uninitialised.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wmaybe-uninitialized")

namespace ze::console::repl {

namespace detail {
void throw_value_error(const char* what) {
    throw std::logic_error(std::string("ze::console::repl::value: ") + what);
}
}  // namespace detail

value::value(const std::vector<std::string>& list) : data_(variant::list(list.begin(), list.end())), defined_(true) {}

value value::object_of(std::initializer_list<std::pair<std::string, value>> pairs) {
    variant::map object;
    for (const auto& [key, member] : pairs) {
        if (const variant* v = member.data()) object.insert_or_assign(key, *v);
    }
    return value(variant(std::move(object)));
}

value value::array_of(std::initializer_list<value> values) {
    variant::list list;
    for (const auto& element : values) {
        const variant* v = element.data();
        list.push_back(v != nullptr ? *v : variant(nullptr));
    }
    return value(variant(std::move(list)));
}

value& value::extend(const value& other) {
    const variant* source = other.data();
    if (source == nullptr) return *this;
    const auto* members = std::get_if<variant::map>(&source->base());
    if (members == nullptr || members->empty()) return *this;
    if (this == &other) return *this;  // every member would overwrite itself
    // Reached only when other has members, so extending an undefined value with an empty object
    // leaves it undefined.
    variant::map& target = object_for_write();
    for (const auto& [key, member] : *members) target.insert_or_assign(key, member);
    return *this;
}

variant* value_reference::data() const {
    if (by_index_) {
        auto* list = std::get_if<variant::list>(&parent_->base());
        return list != nullptr && index_ < list->size() ? &(*list)[index_] : nullptr;
    }
    auto* object = std::get_if<variant::map>(&parent_->base());
    if (object == nullptr) return nullptr;
    auto it = object->find(key_);
    return it == object->end() ? nullptr : &it->second;
}

variant* value_reference::store(variant v) {
    // The parent must already hold the matching container; std::get throws std::bad_variant_access
    // otherwise.
    if (by_index_) {
        auto& list = std::get<variant::list>(parent_->base());
        // Index 5 in a list of two resizes it to six: 2 to 4 stay null and 5 is overwritten next.
        if (index_ >= list.size()) list.resize(index_ + 1, variant(nullptr));
        list[index_] = std::move(v);
        return &list[index_];
    }
    auto& object = std::get<variant::map>(parent_->base());
    return &object.insert_or_assign(key_, std::move(v)).first->second;
}

value_reference& value_reference::operator=(const value& v) {
    if (const variant* source = v.data()) {
        store(*source);
    } else if (by_index_) {
        // Erasing would shift later elements, so the slot becomes null; an index past the end
        // still grows the list.
        store(variant(nullptr));
    } else if (auto* object = std::get_if<variant::map>(&parent_->base())) {
        object->erase(key_);
    }
    return *this;
}

}  // namespace ze::console::repl
