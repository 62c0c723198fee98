#pragma once
// The session library's dynamic value: the core variant plus the scripting-language
// notion of an undefined value, containers created on first write, and references
// that read or write one member or element inside another value.
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/containers/variant.hpp"

namespace ze::console::repl {

using core::containers::variant;

class value;
class value_reference;
class value_const_reference;

namespace detail::js {
// Scripting-style truth: undefined, null, false, 0, NaN and "" are false.
bool truthy(const variant* v);
// Scripting-style text: "undefined", numbers in their shortest form, arrays comma-joined.
std::string to_string(const variant* v);
// The text a value is displayed with when logged: strings quoted, containers spelled out.
std::string inspect(const variant* v);
// Loose equality: numbers of every kind compare as doubles; containers member by member.
bool equal(const variant& a, const variant& b);
}  // namespace detail::js

namespace detail {
[[noreturn]] void throw_value_error(const char* what);
}  // namespace detail

// The read operations. Derived supplies data() const: its variant, or nullptr when undefined.
template <class Derived>
class basic_value {
public:
    bool defined() const { return self().data() != nullptr; }

    // The member key of an object, or an undefined reference.
    value_const_reference find(std::string_view key) const;

    // The value as a list of texts: nothing for undefined and null, one text per element
    // of an array, otherwise the value's own text.
    std::vector<std::string> strings() const;

    template <class T>
    const T& as() const {
        const variant* v = self().data();
        if (v == nullptr) throw std::bad_variant_access();
        return std::get<T>(v->base());
    }

protected:
    const Derived& self() const { return static_cast<const Derived&>(*this); }
};

// The write operations. Derived also supplies data() (writable) and materialize(v),
// which stores v where the value lives and returns the stored variant.
template <class Derived>
class basic_mutable_value : public basic_value<Derived> {
public:
    using basic_value<Derived>::as;

    template <class T>
    T& as() {
        variant* v = mutable_self().data();
        if (v == nullptr) throw std::bad_variant_access();
        return std::get<T>(v->base());
    }

    // A place for the member key; an undefined target becomes an empty object first.
    value_reference operator[](std::string key);

    // Appends v (null when v is undefined); an undefined target becomes an empty array first.
    void push(const value& v);

protected:
    Derived& mutable_self() { return static_cast<Derived&>(*this); }
    // The object this value holds, created when undefined; throws when it is something else.
    variant::map& object_for_write();
};

class value_const_reference : public basic_value<value_const_reference> {
public:
    value_const_reference() = default;
    explicit value_const_reference(const variant* target) : target_(target) {}
    const variant* data() const { return target_; }

private:
    const variant* target_ = nullptr;
};

class value_reference : public basic_mutable_value<value_reference> {
public:
    // A member of an object.
    value_reference(variant* parent, std::string key) : parent_(parent), key_(std::move(key)) {}
    // An element of an array.
    value_reference(variant* parent, std::size_t index) : parent_(parent), index_(index), by_index_(true) {}

    variant* data() const;
    // Writes v into the place (growing an array with nulls up to the index) and returns it.
    variant* store(variant v);
    variant* materialize(variant v) { return store(std::move(v)); }

    // A defined value is stored; an undefined one erases a member or nulls an element.
    value_reference& operator=(const value& v);

private:
    variant* parent_;
    std::string key_;
    std::size_t index_ = 0;
    bool by_index_ = false;
};

class value : public basic_mutable_value<value> {
public:
    value() = default;
    template <class B>
        requires std::same_as<B, bool>
    value(B b) : data_(b), defined_(true) {}
    value(std::string s) : data_(std::move(s)), defined_(true) {}
    value(const char* s) : data_(std::string(s)), defined_(true) {}
    value(std::nullptr_t) : data_(nullptr), defined_(true) {}
    value(const std::vector<std::string>& list);
    value(variant v) : data_(std::move(v)), defined_(true) {}

    // An object from pairs in order; undefined values are skipped, a repeated key keeps the last.
    static value object_of(std::initializer_list<std::pair<std::string, value>> pairs);
    // An array of the values in order; an undefined one becomes null.
    static value array_of(std::initializer_list<value> values);

    const variant* data() const { return defined_ ? &data_ : nullptr; }
    variant* data() { return defined_ ? &data_ : nullptr; }
    variant* materialize(variant v) {
        data_ = std::move(v);
        defined_ = true;
        return &data_;
    }

    // Copies every member of other (when it is a defined object) into this object.
    value& extend(const value& other);

private:
    variant data_;
    bool defined_ = false;
};

// ---- template definitions ----

template <class Derived>
value_const_reference basic_value<Derived>::find(std::string_view key) const {
    const variant* v = self().data();
    if (v == nullptr) return {};
    const auto* object = std::get_if<variant::map>(&v->base());
    if (object == nullptr) return {};
    auto it = object->find(std::string(key));
    return it == object->end() ? value_const_reference() : value_const_reference(&it->second);
}

template <class Derived>
std::vector<std::string> basic_value<Derived>::strings() const {
    const variant* v = self().data();
    std::vector<std::string> out;
    if (v == nullptr || std::holds_alternative<variant::null>(v->base())) return out;
    if (const auto* list = std::get_if<variant::list>(&v->base())) {
        out.reserve(list->size());
        for (const auto& element : *list) out.push_back(detail::js::to_string(&element));
        return out;
    }
    out.push_back(detail::js::to_string(v));
    return out;
}

template <class Derived>
variant::map& basic_mutable_value<Derived>::object_for_write() {
    variant* v = mutable_self().data();
    if (v == nullptr) v = mutable_self().materialize(variant::map{});
    auto* object = std::get_if<variant::map>(&v->base());
    if (object == nullptr) detail::throw_value_error("only an object has properties to write");
    return *object;
}

template <class Derived>
value_reference basic_mutable_value<Derived>::operator[](std::string key) {
    variant* v = mutable_self().data();
    if (v == nullptr) v = mutable_self().materialize(variant::map{});
    if (!std::holds_alternative<variant::map>(v->base()))
        detail::throw_value_error("only an object has properties to write");
    return value_reference(v, std::move(key));
}

template <class Derived>
void basic_mutable_value<Derived>::push(const value& element) {
    variant* v = mutable_self().data();
    if (v == nullptr) v = mutable_self().materialize(variant::list{});
    auto* list = std::get_if<variant::list>(&v->base());
    if (list == nullptr) detail::throw_value_error("only an array can be pushed to");
    const variant* source = element.data();
    list->push_back(source != nullptr ? *source : variant(nullptr));
}

}  // namespace ze::console::repl
