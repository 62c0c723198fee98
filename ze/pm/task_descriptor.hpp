#pragma once
// A named shell task of a project: its shell text, or the path of a script file that
// holds it.
#include <array>
#include <string>
#include <string_view>

namespace ze::pm {

struct task_descriptor {
    std::string name;
    std::string text;  // shell text; for a file task, the file's content once loaded
    std::string file = {};  // script path relative to the project; empty for a shell-text task

    static constexpr std::array<std::string_view, 7> stages = {"fetch", "configure", "build", "test",
                                                               "pack",  "install",   "publish"};
    // Tasks that packages carry as install scripts.
    static constexpr std::array<std::string_view, 3> packaged_hooks = {"package_post_install", "package_pre_remove",
                                                                       "package_post_remove"};
    static constexpr std::array<std::string_view, 2> hook_prefixes = {"pre_", "post_"};

    // 1 to 64 of a-z 0-9 + . _ -, starting with a letter or a digit.
    static constexpr bool name_valid(std::string_view n) {
        if (n.empty() || n.size() > 64) return false;
        auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
        if (!lower_or_digit(n.front())) return false;
        for (char c : n) {
            if (!lower_or_digit(c) && c != '+' && c != '.' && c != '_' && c != '-') return false;
        }
        return true;
    }

    // The stage a hook task ("pre_build", "post_publish") runs around, as a view into the
    // name; empty when the name is no hook.
    static constexpr std::string_view hook_stage(std::string_view n) {
        for (std::string_view prefix : hook_prefixes) {
            if (n.substr(0, prefix.size()) != prefix) continue;
            std::string_view rest = n.substr(prefix.size());
            for (std::string_view stage : stages) {
                if (rest == stage) return rest;
            }
        }
        return {};
    }

    bool operator==(const task_descriptor&) const = default;
};

}  // namespace ze::pm
