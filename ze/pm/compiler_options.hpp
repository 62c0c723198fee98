/*
 * Holds a compile-time table in two parts: the names as string constants, then the GNU flags for
 * each. Both all and gnu are built from the same constants, so a name is spelled out in one place
 * only. A new option needs its constant, an element in all, a row in gnu and both array sizes
 * raised. Too many elements for the size fail to compile, but too few compile and leave empty
 * entries at the end.
 */
#pragma once
// The neutral compiler option names by which targets ask for options, and how GNU
// compilers spell them. Toolchains map the names through their option mappings.
#include <array>
#include <string_view>

namespace ze::pm {

struct compiler_options {
    static constexpr std::string_view position_independent_code = "position-independent-code";
    // Unlike position_independent_code, this one also has a link flag in gnu, since the executable
    // itself must be linked as position independent.
    static constexpr std::string_view position_independent_executable = "position-independent-executable";
    static constexpr std::string_view stack_protector_strong = "stack-protector-strong";
    static constexpr std::string_view stack_protector_all = "stack-protector-all";
    static constexpr std::string_view warnings_all = "warnings-all";
    static constexpr std::string_view warnings_extra = "warnings-extra";
    static constexpr std::string_view warnings_as_errors = "warnings-as-errors";
    // The optimize names are alternatives: GNU compilers let the last -O option on the command
    // line win.
    static constexpr std::string_view optimize_none = "optimize-none";
    static constexpr std::string_view optimize_size = "optimize-size";
    static constexpr std::string_view optimize_speed = "optimize-speed";
    static constexpr std::string_view optimize_maximum = "optimize-maximum";
    static constexpr std::string_view debug_information = "debug-information";
    static constexpr std::string_view standard_c11 = "standard-c11";
    static constexpr std::string_view standard_c17 = "standard-c17";
    // An identifier cannot contain "+", so it says cxx where the text says "c++"; the text is what
    // gets matched.
    static constexpr std::string_view standard_cxx17 = "standard-c++17";
    static constexpr std::string_view standard_cxx20 = "standard-c++20";
    static constexpr std::string_view standard_cxx23 = "standard-c++23";
    static constexpr std::string_view threads = "threads";
    static constexpr std::string_view link_time_optimization = "link-time-optimization";
    static constexpr std::string_view address_sanitizer = "address-sanitizer";
    static constexpr std::string_view undefined_behavior_sanitizer = "undefined-behavior-sanitizer";
    static constexpr std::string_view coverage = "coverage";

    // Same order as the constants above and the rows of gnu, which makes a forgotten name easy to
    // spot.
    static constexpr std::array<std::string_view, 22> all = {
        position_independent_code, position_independent_executable, stack_protector_strong,
        stack_protector_all,       warnings_all,                    warnings_extra,
        warnings_as_errors,        optimize_none,                   optimize_size,
        optimize_speed,            optimize_maximum,                debug_information,
        standard_c11,              standard_c17,                    standard_cxx17,
        standard_cxx20,            standard_cxx23,                  threads,
        link_time_optimization,    address_sanitizer,               undefined_behavior_sanitizer,
        coverage,
    };

    // A neutral name with its compile and link flags; several flags are separated by
    // single blanks.
    struct mapping {
        std::string_view name;
        // One string can hold more than one flag: address_sanitizer has "-fsanitize=address
        // -fno-omit-frame-pointer", two flags split at the blank. A flag that itself contains a
        // blank therefore cannot be written here.
        std::string_view compile;
        // Empty when the option matters to compilation alone, as with warnings. Threads, link-time
        // optimization, the sanitizers and coverage need theirs, because the link step has to add
        // runtime libraries or generate code.
        std::string_view link;
    };

    // The outer braces are for std::array and the inner ones for the array it wraps; with rows
    // that are brace lists themselves, both are needed.
    static constexpr std::array<mapping, 22> gnu = {{
        {position_independent_code, "-fPIC", ""},
        {position_independent_executable, "-fPIE", "-pie"},
        {stack_protector_strong, "-fstack-protector-strong", ""},
        {stack_protector_all, "-fstack-protector-all", ""},
        {warnings_all, "-Wall", ""},
        {warnings_extra, "-Wextra", ""},
        {warnings_as_errors, "-Werror", ""},
        {optimize_none, "-O0", ""},
        {optimize_size, "-Os", ""},
        {optimize_speed, "-O2", ""},
        {optimize_maximum, "-O3", ""},
        {debug_information, "-g", ""},
        {standard_c11, "-std=c11", ""},
        {standard_c17, "-std=c17", ""},
        {standard_cxx17, "-std=c++17", ""},
        {standard_cxx20, "-std=c++20", ""},
        {standard_cxx23, "-std=c++23", ""},
        {threads, "-pthread", "-pthread"},
        {link_time_optimization, "-flto", "-flto"},
        {address_sanitizer, "-fsanitize=address -fno-omit-frame-pointer", "-fsanitize=address"},
        {undefined_behavior_sanitizer, "-fsanitize=undefined", "-fsanitize=undefined"},
        {coverage, "--coverage", "--coverage"},
    }};
};

}  // namespace ze::pm
