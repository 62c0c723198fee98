#include "ze/pm/packages/package_config_manager.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <system_error>

#include "core/filesystem/file_read.hpp"
#include "core/text/printable.hpp"
#include "ze/pm/model/package_name.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/model/version_constraint.hpp"

namespace ze::pm {
namespace {

std::string joined(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += separator;
        out += texts[i];
    }
    return out;
}

// pkg-config's own message under pelk's line: each of its lines on a line of its own,
// indented and shown printable, so that no line of it can pass for one of pelk's.
std::string indented_lines(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!package_config_manager::trimmed(line).empty()) out += "\n  " + core::text::printable(line);
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return out;
}

[[noreturn]] void not_found(const std::string& module, const process_result& result) {
    const std::string said = indented_lines(result.err);
    throw runtime_exception("Dependency '{}' was not found by pkg-config: it said{}", module,
                            core::text::verbatim{said.empty() ? std::string(" nothing") : said});
}

process_result pkg_config(std::vector<std::string> arguments, const package_config_manager::environment& env) {
    arguments.insert(arguments.begin(), "pkg-config");
    return process_runner::run(arguments, env.process_options());
}

// Shell-like words: quotes keep everything literal up to the same quote, a backslash
// outside quotes takes the next character literally, nothing is expanded.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (c == '\'' || c == '"') {
            const std::size_t close = text.find(c, i + 1);
            const std::size_t end = close == std::string_view::npos ? text.size() : close;
            word.append(text.substr(i + 1, end - i - 1));
            in_word = true;
            i = close == std::string_view::npos ? text.size() : close;
        } else if (c == '\\' && i + 1 < text.size()) {
            word += text[++i];
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

// A .pc file is read line by line, and every line of the form "Key: value" counts: a
// line break in a manifest's field would add lines, Cflags for every dependent among them.
// Line breaks of the description fold into blanks; other fields may hold no control
// character at all.
std::string description_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

const std::string& pc_field(const std::string& target_name, std::string_view field, const std::string& text) {
    for (const char c : text)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
            throw runtime_exception("The {} of {} holds a control character, which its pkg-config file can't carry", field,
                                    field == "name" ? std::string("a target") : target_name);
    return text;
}

// What pkg-config counts as blank around keys, operators, values and module names: C's
// isspace.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The longest line and value pkg-config keeps whole; past it, it cuts.
constexpr std::size_t pc_line_limit = 65000;
// Variables expanded within variables: pkg-config expands a value again where it is
// used, so a crafted file nests without end.
constexpr int pc_expansion_depth = 32;

// The lines of a .pc text as pkg-config reads them: a line feed, a carriage return or
// both end a line, and a backslash before them joins the next one (after a line feed, the
// blanks that start the next line are dropped); "\#" is a '#', and an unescaped '#' makes
// the rest up to the next line feed a comment.
std::vector<std::string> logical_lines(std::string_view text, std::string* problem) {
    std::vector<std::string> lines(1);
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && !quoted) {
            quoted = true;
            continue;
        }
        if (c == '#' && !quoted) {
            while (i < text.size() && text[i] != '\n') ++i;
            lines.emplace_back();
        } else if (c == '\n' || c == '\r') {
            const bool crlf = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
            if (crlf) ++i;
            if (quoted) {
                // Joined: a carriage return stays in the line as a blank.
                if (c == '\r') {
                    lines.back() += '\n';
                } else {
                    while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) ++i;
                }
            } else {
                lines.emplace_back();
            }
        } else {
            if (quoted && c != '#') lines.back() += '\\';
            lines.back() += c;
        }
        quoted = false;
        if (problem != nullptr && problem->empty() && lines.back().size() > pc_line_limit) {
            *problem = "a line longer than pkg-config reads whole";
        }
    }
    return lines;
}

using pc_variables = std::map<std::string, std::string, std::less<>>;

// A variable's value as pkg-config stores it: when it starts with a quote, without that
// quote anywhere (a backslash before it keeps it).
std::string dequoted(std::string_view value) {
    if (value.empty() || (value.front() != '"' && value.front() != '\'')) return std::string(value);
    const char quote = value.front();
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == quote) {
            out += quote;
            ++i;
        } else if (value[i] != quote) {
            out += value[i];
        }
    }
    return out;
}

// Expands values as pkg-config does, within bounds: a crafted file's expansion could
// otherwise grow or take time without end. Past a bound, `problem` says so.
struct pc_expansion {
    const pc_variables& globals;
    const pc_variables& variables;
    std::string* problem;
    std::size_t steps = 0;

    void fail(const char* why) {
        if (problem != nullptr && problem->empty()) *problem = why;
    }

    // ${name} replaced by the variable's value, itself expanded again (pkg-config's own
    // variables first), or by nothing when it is not defined; "$" before anything but "{"
    // stays.
    void expand(std::string_view text, std::string& out, int depth) {
        if (depth > pc_expansion_depth) return fail("variables nested deeper than pkg-config can expand");
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (++steps > (std::size_t{1} << 22) || out.size() > pc_line_limit) {
                return fail("a value longer than pkg-config expands whole");
            }
            if (text[i] != '$' || i + 1 >= text.size() || text[i + 1] != '{') {
                out += text[i];
                continue;
            }
            const std::size_t close = text.find('}', i + 2);
            // pkg-config reads on past the end of the value here.
            if (close == std::string_view::npos) return fail("a '${' without its '}'");
            if (close - i - 2 > 255) fail("a variable name longer than pkg-config reads whole");
            const std::string_view name = text.substr(i + 2, close - i - 2);
            if (const auto global = globals.find(name); global != globals.end()) {
                expand(global->second, out, depth + 1);
            } else if (const auto found = variables.find(name); found != variables.end()) {
                expand(found->second, out, depth + 1);
            }
            i = close;
        }
    }
};

std::string_view without_blanks(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::pair<std::string, std::string>> fields_of(std::string_view text, std::string_view pcfiledir,
                                                           std::string* problem) {
    pc_variables variables;
    // pkg-config's own: looked up before the file's.
    const pc_variables globals{{"pc_sysrootdir", "/"}, {"pc_top_builddir", "$(top_builddir)"}};
    if (!pcfiledir.empty()) variables.emplace("pcfiledir", pcfiledir);
    std::vector<std::pair<std::string, std::string>> found;
    for (const std::string& line : logical_lines(text, problem)) {
        std::string_view rest = line;
        while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
        std::size_t end = 0;
        while (end < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[end])) != 0 || rest[end] == '_' ||
                                     rest[end] == '.')) {
            ++end;
        }
        // A key starts with a letter.
        if (end == 0 || std::isalpha(static_cast<unsigned char>(rest.front())) == 0) continue;
        const std::string_view tag = rest.substr(0, end);
        std::size_t at = end;
        while (at < rest.size() && blank(rest[at])) ++at;
        if (at == rest.size()) continue;
        const std::string_view value = without_blanks(rest.substr(at + 1));
        const auto expand = [&](std::string_view raw) {
            std::string out;
            pc_expansion{globals, variables, problem}.expand(raw, out, 0);
            return out;
        };
        if (rest[at] == '=') {
            std::string stored = expand(dequoted(value));
            variables.insert_or_assign(std::string(tag), std::move(stored));
        } else if (rest[at] == ':') {
            // pkg-config takes the keys in any case: "cflags" is Cflags.
            std::string key(tag);
            for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            found.emplace_back(std::move(key), expand(value));
        }
    }
    return found;
}

// The module names of a list such as "a >= 1.0, b c", read as pkg-config reads it: a
// name runs to a blank or comma ("a>=1" is one name to it); after blanks, an operator
// and the word after it are the name's version, anything else starts the next name.
void module_names(std::string_view list, std::vector<std::string>& names) {
    const auto separator = [](char c) { return c == ',' || blank(c); };
    const auto comparison = [](char c) { return c == '<' || c == '>' || c == '=' || c == '!'; };
    enum class state { outside, name, before_operator, in_operator, after_operator, version };
    state at = state::outside;
    std::size_t start = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const char c = list[i];
        switch (at) {
            case state::outside:
                if (!separator(c)) {
                    at = state::name;
                    start = i;
                }
                break;
            case state::name:
                if (!separator(c)) break;
                names.emplace_back(list.substr(start, i - start));
                at = state::outside;
                if (blank(c)) {
                    std::size_t next = i;
                    while (next < list.size() && blank(list[next])) ++next;
                    if (next < list.size() && comparison(list[next])) at = state::before_operator;
                }
                break;
            case state::before_operator:
                if (comparison(c)) at = state::in_operator;
                break;
            case state::in_operator:
                // The character that ends the operator is passed over, as pkg-config does.
                if (!comparison(c)) at = state::after_operator;
                break;
            case state::after_operator:
                if (!blank(c)) at = state::version;
                break;
            case state::version:
                if (separator(c)) at = state::outside;
                break;
        }
    }
    if (at == state::name) names.emplace_back(list.substr(start));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> package_config_manager::fields(std::string_view text,
                                                                              std::string_view pcfiledir) {
    return fields_of(text, pcfiledir, nullptr);
}

std::string package_config_manager::unreadable(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\t' || c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) continue;
        if (c < 0x20 || c == 0x7f) {
            constexpr char digits[] = "0123456789abcdef";
            return std::string("the control character 0x") + digits[c >> 4] + digits[c & 15];
        }
    }
    std::string problem;
    fields_of(text, {}, &problem);
    return problem;
}

std::vector<std::string> package_config_manager::required_modules(std::string_view text) {
    std::vector<std::string> names;
    for (const auto& [key, value] : fields(text)) {
        if (key == "requires" || key == "requires.private") module_names(value, names);
    }
    return names;
}

std::vector<package_config_manager::module_file> package_config_manager::module_files(
    const std::vector<std::string>& modules, const std::vector<std::string>& directories) {
    // Far more than any real graph of packages: a bound on what a crafted one costs.
    constexpr std::size_t most = 10'000;
    std::vector<module_file> files;
    std::set<std::string, std::less<>> seen;
    std::vector<std::string> pending(modules.rbegin(), modules.rend());
    while (!pending.empty() && files.size() < most) {
        std::string module = std::move(pending.back());
        pending.pop_back();
        if (module.empty() || !seen.insert(module).second) continue;
        module_file found{module, {}, {}};
        // A name that is neither a plain file name nor a scoped package's would lead out of
        // the directories searched.
        if ((module.find('/') == std::string::npos || package_name::valid(module)) && module != "." && module != "..") {
            for (const auto& directory : directories) {
                // pkg-config takes a module's "-uninstalled" file before its own.
                for (const char* suffix : {"-uninstalled.pc", ".pc"}) {
                    const std::filesystem::path candidate = std::filesystem::path(directory) / (module + suffix);
                    std::error_code error;
                    if (!std::filesystem::is_regular_file(candidate, error)) continue;
                    found.file = candidate;
                    // A real one is a few lines: one a package made huge is refused, never read whole.
                    found.text = core::filesystem::file_read_bounded(candidate, file_limit).value_or(std::string());
                    break;
                }
                if (!found.file.empty()) break;
            }
        }
        if (!found.file.empty()) {
            std::vector<std::string> required = required_modules(found.text);
            pending.insert(pending.end(), required.rbegin(), required.rend());
        }
        files.push_back(std::move(found));
    }
    return files;
}

ze::pm::process_options package_config_manager::environment::process_options() const {
    ze::pm::process_options options;
    if (!search_directories.empty() || search_path_set) {
        options.environment.emplace_back("PKG_CONFIG_PATH", joined(search_directories, ":"));
    }
    if (!libdir_directories.empty()) options.environment.emplace_back("PKG_CONFIG_LIBDIR", joined(libdir_directories, ":"));
    if (!sysroot.empty() && sysroot != "/") options.environment.emplace_back("PKG_CONFIG_SYSROOT_DIR", sysroot);
    return options;
}

std::string package_config_manager::emit_configuration(const target_descriptor& target, const std::string& prefix) {
    std::string out;
    out += "prefix=" + pc_field(target.name, "prefix", prefix) + "\n";
    out += "exec_prefix=${prefix}\n";
    out += "libdir=${exec_prefix}/lib\n";
    out += "includedir=${prefix}/include\n";
    out += "\n";
    const std::string& name = pc_field(target.name, "name", target.name);
    out += "Name: " + name + "\n";
    const std::string description = description_line(target.description.empty() ? target.name : target.description);
    out += "Description: " + pc_field(target.name, "description", description) + "\n";
    out += "Version: " + (target.version.empty() ? std::string("0") : pc_field(target.name, "version", target.version)) + "\n";
    if (!target.url.empty()) out += "URL: " + pc_field(target.name, "url", target.url) + "\n";
    if (!target.dependencies.empty()) {
        std::vector<std::string> requirements;
        for (const auto& dependency : target.dependencies)
            requirements.push_back(pc_field(target.name, "dependency", dependency.specification()));
        out += "Requires: " + joined(requirements, ", ") + "\n";
    }
    if (target.type != "executable" && target.type != "data") {
        out += "Cflags: -I${includedir}/" + target.name + "\n";
        std::vector<std::string> libs;
        if (!target.sources.empty()) libs = {"-L${libdir}", "-l" + target.name};
        std::vector<std::string> needed;
        for (const auto& library : target.link_libraries)
            needed.push_back("-l" + pc_field(target.name, "link library", library));
        // A shared library brings what it links along; of a static or header library,
        // every program that takes it links what it needs, after it, and a plain
        // `pkg-config --libs` is all a consumer asks.
        if (target.type == "shared-library") {
            if (!libs.empty()) out += "Libs: " + joined(libs, " ") + "\n";
            if (!needed.empty()) out += "Libs.private: " + joined(needed, " ") + "\n";
        } else {
            libs.insert(libs.end(), needed.begin(), needed.end());
            if (!libs.empty()) out += "Libs: " + joined(libs, " ") + "\n";
        }
    }
    return out;
}

std::string package_config_manager::module_version(const std::string& module, const environment& env) {
    const process_result result = pkg_config({"--modversion", module}, env);
    if (result.status != 0) not_found(module, result);
    return trimmed(result.out);
}

package_descriptor package_config_manager::find_package(const dependency_descriptor& dependency, const environment& env) {
    std::string op;
    std::string wanted;
    if (!dependency.constraint.empty()) {
        const std::size_t blank = dependency.constraint.find(' ');
        op = dependency.constraint.substr(0, blank);
        if (blank != std::string::npos) wanted = dependency.constraint.substr(blank + 1);
        if (!version_constraint::known_operator(op))
            throw runtime_exception(
                "Dependency '{}' has a constraint pelk cannot read: use one of =, !=, <, <=, >, >= followed by a version",
                dependency.specification());
    }
    const std::string installed = module_version(dependency.name, env);
    if (!dependency.constraint.empty() && !version_constraint::satisfies(installed, op, wanted))
        throw runtime_exception("Dependency '{}' is not satisfied: version {} of {} is installed", dependency.specification(),
                                installed, dependency.name);
    const process_result flags = pkg_config({"--cflags", "--libs", dependency.name}, env);
    if (flags.status != 0) not_found(dependency.name, flags);
    package_descriptor package = parse_flags(dependency.name, flags.out);
    package.version = installed;
    return package;
}

std::optional<package_descriptor> package_config_manager::linked_libraries(const std::string& module,
                                                                            const environment& env) {
    const process_result result = pkg_config({"--libs", module}, env);
    if (result.status != 0) return std::nullopt;
    return parse_flags(module, result.out);
}

package_descriptor package_config_manager::parse_flags(const std::string& module, std::string_view flags) {
    package_descriptor package;
    package.name = module;
    for (auto& word : words_of(flags)) {
        if (word.size() > 2 && word.compare(0, 2, "-I") == 0) package.include_directories.push_back(word.substr(2));
        else if (word.compare(0, 2, "-L") == 0) package.link_directories.push_back(word.substr(2));
        else if (word.compare(0, 2, "-l") == 0) package.link_libraries.push_back(word.substr(2));
        else package.options.push_back(std::move(word));
    }
    return package;
}

std::string package_config_manager::trimmed(std::string_view text) {
    const std::size_t end = text.find_last_not_of(" \r\n");
    return end == std::string_view::npos ? std::string() : std::string(text.substr(0, end + 1));
}

}  // namespace ze::pm
