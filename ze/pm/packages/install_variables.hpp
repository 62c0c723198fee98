#pragma once
// The directories a target is installed into, as @NAME@ variables that manifests write
// into templates, compiler options and install scripts without knowing the prefix.
#include <map>
#include <string>
#include <string_view>

#include "ze/pm/target_descriptor.hpp"

namespace ze::pm {

class install_variables {
public:
    using map = std::map<std::string, std::string>;

    // The ten PELK_ variables for the prefix, then the target's own variables with
    // their values expanded against those ten. A target variable named PELK_... fails.
    static map of(const target_descriptor& target, const std::string& prefix);

    // Replaces each @NAME@ whose NAME the map holds; everything else stays as it is.
    static std::string expand(std::string_view text, const map& variables);
};

}  // namespace ze::pm
