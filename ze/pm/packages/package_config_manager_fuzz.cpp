// Random flag texts for the splitter of pkg-config's answers, random .pc texts for the
// reader of their Requires, and random templates for the @NAME@ expansion: none may
// fail or read past its input.
#include <cstdint>
#include <string_view>

#include "ze/pm/packages/install_variables.hpp"
#include "ze/pm/packages/package_config_manager.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto package = ze::pm::package_config_manager::parse_flags("fuzz", text);
    if (package.name != "fuzz") __builtin_trap();

    static const ze::pm::install_variables::map variables = {{"A", "@A@"}, {"PELK_NAME", "x"}, {"b_1", ""}};
    const std::string expanded = ze::pm::install_variables::expand(text, variables);
    if (text.find('@') == std::string_view::npos && expanded != text) __builtin_trap();
    (void)ze::pm::package_config_manager::trimmed(text);
    for (const auto& module : ze::pm::package_config_manager::required_modules(text)) {
        if (module.empty()) __builtin_trap();
    }
    return 0;
}
