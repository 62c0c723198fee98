#pragma once
// The rules of package names: what the index accepts, what a manifest may call a target,
// and what becomes a file name in an install database or a sysroot. Pure, and inline, so
// that every folder that needs them (the index, the package formats, manifests) takes
// them from the model.
#include <cstddef>
#include <string_view>

namespace ze::pm {

class package_name {
public:
    // 1 to 64 of a-z 0-9 + . _ -, starting with a letter or a digit.
    static constexpr bool plain_valid(std::string_view name) noexcept {
        if (name.empty() || name.size() > 64) return false;
        if (!lower_or_digit(name.front())) return false;
        for (const char c : name) {
            if (!lower_or_digit(c) && c != '+' && c != '.' && c != '_' && c != '-') return false;
        }
        return true;
    }
    // A plain name, or "@", a plain scope, "/" and a plain name.
    static constexpr bool valid(std::string_view name) noexcept {
        if (!name.empty() && name.front() == '@') {
            const std::size_t slash = name.find('/');
            if (slash == std::string_view::npos) return false;
            return plain_valid(name.substr(1, slash - 1)) && plain_valid(name.substr(slash + 1));
        }
        return plain_valid(name);
    }
    // The name without its "@scope/".
    static constexpr std::string_view unscoped(std::string_view name) noexcept {
        const std::size_t slash = name.find('/');
        if (!name.empty() && name.front() == '@' && slash != std::string_view::npos) return name.substr(slash + 1);
        return name;
    }

private:
    static constexpr bool lower_or_digit(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
};

}  // namespace ze::pm
