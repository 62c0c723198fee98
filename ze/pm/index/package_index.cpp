#include "ze/pm/index/package_index.hpp"

namespace ze::pm::index {

namespace {

bool plain_name_valid(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    auto letter_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!letter_or_digit(name.front())) return false;
    for (char c : name) {
        if (!letter_or_digit(c) && c != '+' && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

}  // namespace

bool package_index::name_valid(std::string_view name) {
    if (!name.empty() && name.front() == '@') {
        const std::size_t slash = name.find('/');
        if (slash == std::string_view::npos) return false;
        return plain_name_valid(name.substr(1, slash - 1)) && plain_name_valid(name.substr(slash + 1));
    }
    return plain_name_valid(name);
}

}  // namespace ze::pm::index
