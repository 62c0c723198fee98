// The scripting-language conversions of values: truth, text, display text, equality.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "console/repl/value.hpp"

namespace ze::console::repl::detail::js {

namespace {

// The indices are the alternatives read by number_of: 1 long, 2 unsigned long, 3 double, 7 int.
bool is_number(const variant& v) {
    const auto i = v.index();
    return i == 1 || i == 2 || i == 3 || i == 7;
}

// The caller must have made sure that v is a number: in the default case anything but an int makes
// std::get throw. Integers beyond 2^53 are rounded to a nearby double.
double number_of(const variant& v) {
    switch (v.index()) {
    case 1: return static_cast<double>(std::get<long>(v.base()));
    case 2: return static_cast<double>(std::get<unsigned long>(v.base()));
    case 3: return std::get<double>(v.base());
    default: return static_cast<double>(std::get<int>(v.base()));
    }
}

void append_number(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "NaN";
    } else if (std::isinf(x)) {
        // Infinity is handled before the general branches, since to_chars would write it as "inf".
        out += x < 0 ? "-Infinity" : "Infinity";
    } else if (x == 0) {
        // Negative zero compares equal to 0 and lands here too; "%.0f" would print it as "-0".
        out += '0';
    } else if (x == std::trunc(x) && std::fabs(x) < 1e21) {
        // Below 1e21 there are at most 21 digits, which fit with a sign and the terminator. 1e20
        // is written out in full, while 1e21 goes to the branch below and becomes "1e+21".
        char buffer[32];
        const int n = std::snprintf(buffer, sizeof buffer, "%.0f", x);
        out.append(buffer, static_cast<std::size_t>(n));
    } else {
        // The shortest text that reads back as x, plain or with an exponent, whichever
        // is shorter: exactly what to_chars without a format gives.
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, x);
        // to_chars writes no terminator, so the end it returns marks the length.
        out.append(buffer, result.ptr);
    }
}

void append_text(std::string& out, const variant& v) {
    switch (v.index()) {
    case 0: out += std::get<bool>(v.base()) ? "true" : "false"; break;
    case 4: out += std::get<std::string>(v.base()); break;
    case 5: {
        bool first = true;
        for (const auto& element : std::get<variant::list>(v.base())) {
            if (!first) out += ',';
            first = false;
            // A null inside a list leaves an empty place, although a null on its own gives "null":
            // [1, null, 2] becomes "1,,2". Nested lists lose their brackets, so [1, [2, 3]]
            // becomes "1,2,3".
            if (!std::holds_alternative<variant::null>(element.base())) append_text(out, element);
        }
        break;
    }
    case 6: out += "[object Object]"; break;
    case 8: out += "null"; break;
    // Indices 1, 2, 3 and 7 remain, the ones number_of accepts.
    default: append_number(out, number_of(v)); break;
    }
}

// Unlike append_text, this shows structure: strings are quoted, and lists and maps keep their
// brackets at every depth, as in [ 1, 'a', [ 2 ] ].
void append_inspect(std::string& out, const variant& v) {
    switch (v.index()) {
    case 4:
        out += '\'';
        for (char c : std::get<std::string>(v.base())) {
            // Keeps a quote in the text from looking like the closing one: it's becomes 'it\'s'.
            if (c == '\'') out += '\\';
            out += c;
        }
        out += '\'';
        break;
    case 5: {
        const auto& list = std::get<variant::list>(v.base());
        // Handled apart because the general path would give "[  ]", with both padding spaces.
        if (list.empty()) {
            out += "[]";
            break;
        }
        out += "[ ";
        bool first = true;
        for (const auto& element : list) {
            if (!first) out += ", ";
            first = false;
            append_inspect(out, element);
        }
        out += " ]";
        break;
    }
    case 6: {
        const auto& object = std::get<variant::map>(v.base());
        if (object.empty()) {
            out += "{}";
            break;
        }
        out += "{ ";
        bool first = true;
        for (const auto& [key, member] : object) {
            if (!first) out += ", ";
            first = false;
            out += key;
            out += ": ";
            append_inspect(out, member);
        }
        out += " }";
        break;
    }
    // Booleans, numbers and null look the same in both forms.
    default: append_text(out, v); break;
    }
}

}  // namespace

// A null pointer stands for undefined and is false. Empty lists and maps are true, whereas an
// empty string is false.
bool truthy(const variant* v) {
    if (v == nullptr) return false;
    switch (v->index()) {
    case 0: return std::get<bool>(v->base());
    case 4: return !std::get<std::string>(v->base()).empty();
    case 5:
    case 6: return true;
    case 8: return false;
    default: {
        const double x = number_of(*v);
        // NaN differs from 0, so it needs its own test to count as false.
        return x != 0 && !std::isnan(x);
    }
    }
}

std::string to_string(const variant* v) {
    if (v == nullptr) return "undefined";
    std::string out;
    append_text(out, *v);
    return out;
}

std::string inspect(const variant* v) {
    if (v == nullptr) return "undefined";
    std::string out;
    append_inspect(out, *v);
    return out;
}

// Numbers compare by value across their types, so an int 1 equals a double 1.0. Other values must
// have the same type: the string "1" doesn't equal the number 1, and null doesn't equal false.
bool equal(const variant& a, const variant& b) {
    // NaN is unequal to itself, and so is a list or map that contains one.
    if (is_number(a) && is_number(b)) return number_of(a) == number_of(b);
    if (a.index() != b.index()) return false;
    switch (a.index()) {
    case 0: return std::get<bool>(a.base()) == std::get<bool>(b.base());
    case 4: return std::get<std::string>(a.base()) == std::get<std::string>(b.base());
    case 5: {
        const auto& x = std::get<variant::list>(a.base());
        const auto& y = std::get<variant::list>(b.base());
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!equal(x[i], y[i])) return false;
        }
        return true;
    }
    case 6: {
        const auto& x = std::get<variant::map>(a.base());
        const auto& y = std::get<variant::map>(b.base());
        // With equal sizes, finding each key of x in y proves that the key sets match, so y needs
        // no pass of its own.
        if (x.size() != y.size()) return false;
        for (const auto& [key, member] : x) {
            auto it = y.find(key);
            if (it == y.end() || !equal(member, it->second)) return false;
        }
        return true;
    }
    default: return true;  // two nulls
    }
}

}  // namespace ze::console::repl::detail::js
