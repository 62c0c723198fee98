#pragma once
// The make-style list of the files a compile read, as the compiler writes it with -MD/-MF:
// the build's objects and the manifests' plug-ins are both followed by what it names.
#include <string>
#include <string_view>
#include <vector>

namespace ze::pm {

// The prerequisites of the list's first rule, unescaped (a backslash before a blank, "#" or a
// backslash; "$$"), in order; nothing when the text holds no rule.
std::vector<std::string> dependency_file_parse(std::string_view text);

}  // namespace ze::pm
