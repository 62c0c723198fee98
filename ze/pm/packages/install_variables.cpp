/*
 * Builds the table of install directories, name and version for a target, and replaces @NAME@
 * references in text from such a table. The built-in entries come first, computed from the prefix
 * by path arithmetic alone, without looking at the disk. A copy of them then serves as the lookup
 * table for the target's own values. Nothing is kept between calls.
 */
#include "ze/pm/packages/install_variables.hpp"

#include <filesystem>

#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;

std::string join(const std::string& prefix, std::string_view relative) {
    return (fs::path(prefix) / fs::path(relative)).lexically_normal().string();
}

// /etc and /var for the system prefixes, /etc/opt/... for a prefix below /opt, and
// the prefix's own etc or var otherwise.
std::string system_directory(const std::string& prefix, std::string_view name) {
    // Compared as written, not normalized: to fs::path the slash at the end of "/usr/" is one
    // more, empty, element, so that prefix gets /usr/etc and not /etc.
    const fs::path written(prefix);
    if (written == fs::path("/") || written == fs::path("/usr")) return (fs::path("/") / name).string();
    const std::string normal = written.lexically_normal().string();
    // The five characters include the second slash, so /optical doesn't count as below /opt.
    if (normal == "/opt" || normal.compare(0, 5, "/opt/") == 0)
        return (fs::path("/") / fs::path(name) / written.relative_path()).lexically_normal().string();
    return join(prefix, name);
}

bool name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool well_formed(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    for (char c : name)
        if (!name_character(c)) return false;
    return true;
}

}  // namespace

install_variables::map install_variables::of(const target_descriptor& target, const std::string& prefix) {
    map result;
    result["PELK_INSTALL_PREFIX"] = fs::path(prefix).lexically_normal().string();
    result["PELK_INSTALL_BINDIR"] = join(prefix, "bin");
    result["PELK_INSTALL_LIBDIR"] = join(prefix, "lib");
    result["PELK_INSTALL_INCLUDEDIR"] = join(prefix, "include");
    result["PELK_INSTALL_DATADIR"] = join(prefix, "share");
    result["PELK_INSTALL_DOCDIR"] = join(prefix, "share/doc/" + target.name);
    result["PELK_INSTALL_SYSCONFDIR"] = system_directory(prefix, "etc");
    result["PELK_INSTALL_LOCALSTATEDIR"] = system_directory(prefix, "var");
    result["PELK_NAME"] = target.name;
    result["PELK_VERSION"] = target.version;

    // The copy keeps a target's value from seeing the target's other variables, so the result
    // doesn't depend on the order in which they are expanded.
    const map built_in = result;
    for (const auto& [name, value] : target.variables) {
        if (name.compare(0, 5, "PELK_") == 0)
            throw runtime_exception("The variable {} of {}: names that start with PELK_ are pelk's", name, target.name);
        result[name] = expand(value, built_in);
    }
    return result;
}

std::string install_variables::expand(std::string_view text, const map& variables) {
    std::string out;
    out.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t at = text.find('@', position);
        if (at == std::string_view::npos) break;
        out.append(text.substr(position, at - position));
        const std::size_t close = text.find('@', at + 1);
        if (close != std::string_view::npos) {
            const std::string_view name = text.substr(at + 1, close - at - 1);
            if (well_formed(name)) {
                const auto found = variables.find(std::string(name));
                if (found != variables.end()) {
                    out += found->second;
                    position = close + 1;
                    continue;
                }
            }
        }
        // Only the opening '@' is used up, since the closing one may open the next reference. In
        // "@UNKNOWN@PELK_NAME@" the scan resumes at 1, finds the '@' at 8 and, with PELK_NAME as
        // tool, gives "@UNKNOWNtool".
        out += '@';
        position = at + 1;
    }
    if (position < text.size()) out.append(text.substr(position));
    return out;
}

}  // namespace ze::pm
