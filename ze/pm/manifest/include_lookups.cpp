#include "ze/pm/manifest/include_lookups.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "core/compiler/inlining_warnings.hpp"
#include "ze/pm/model/sha256.hpp"

PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace ze::pm::detail {

namespace {

// The text with every backslash-newline taken out, as the compiler's first step does (a
// backslash followed by blanks before the newline counts too, as it does for GCC).
std::string directives_spliced(std::string_view raw) {
    std::string text;
    text.reserve(raw.size());
    for (std::size_t at = 0; at < raw.size(); ++at) {
        if (raw[at] == '\\') {
            std::size_t end = at + 1;
            while (end < raw.size() && (raw[end] == ' ' || raw[end] == '\t' || raw[end] == '\r')) ++end;
            if (end < raw.size() && raw[end] == '\n') {
                at = end;
                continue;
            }
        }
        text += raw[at];
    }
    return text;
}

bool directive_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

bool identifier_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool identifier_char(char c) { return identifier_start(c) || (c >= '0' && c <= '9'); }

// Past blanks and block comments on the line.
std::size_t skip_blanks(std::string_view text, std::size_t at) {
    for (;;) {
        while (at < text.size() && directive_blank(text[at])) ++at;
        if (text.compare(at, 2, "/*") != 0) return at;
        const std::size_t end = text.find("*/", at + 2);
        if (end == std::string_view::npos) return text.size();
        at = end + 2;
    }
}

// The header name at `at` ("name" or <name>) on this line; computed when anything else
// stands there. `at` is left after it.
include_directive directive_header_name(std::string_view text, std::size_t& at) {
    include_directive found;
    const std::size_t line_end = std::min(text.find('\n', at), text.size());
    if (at < line_end && (text[at] == '"' || text[at] == '<')) {
        const char close = text[at] == '"' ? '"' : '>';
        const std::size_t end = text.find(close, at + 1);
        if (end != std::string_view::npos && end < line_end && end > at + 1) {
            found.name = std::string(text.substr(at + 1, end - at - 1));
            found.quoted = close == '"';
            at = end + 1;
            return found;
        }
    }
    found.computed = true;
    return found;
}

// Past a literal that begins at `at` with a quote: its closing quote, or the line's end.
std::size_t skip_literal(std::string_view text, std::size_t at) {
    const char quote = text[at];
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\') {
            ++at;
        } else if (text[at] == quote) {
            return at + 1;
        } else if (text[at] == '\n') {
            return at;
        }
    }
    return at;
}

// Past a raw string whose opening quote is at `at`; what it holds is never a directive.
std::size_t skip_raw(std::string_view text, std::size_t at) {
    const std::size_t open = text.find('(', at + 1);
    if (open == std::string_view::npos || open - at - 1 > 16) return skip_literal(text, at);
    const std::string close = ")" + std::string(text.substr(at + 1, open - at - 1)) + "\"";
    const std::size_t end = text.find(close, open + 1);
    // One never closed is no raw string the compiler would take: read on past its line.
    return end == std::string_view::npos ? skip_literal(text, at) : end + close.size();
}

// The identifier at `at`, when one begins there; `at` is left after it.
std::string directive_identifier(std::string_view text, std::size_t& at) {
    if (at >= text.size() || !identifier_start(text[at])) return {};
    const std::size_t start = at;
    while (at < text.size() && identifier_char(text[at])) ++at;
    return std::string(text.substr(start, at - start));
}

// A name made by a macro: the macro's identifier when it stands alone (NAME, not
// NAME(x) or NAME ## x), else nothing to look up by.
include_directive directive_computed(std::string_view text, std::size_t at) {
    include_directive found;
    found.computed = true;
    std::string identifier = directive_identifier(text, at);
    at = skip_blanks(text, at);
    if (at >= text.size() || text[at] == '\n' || text[at] == ')' || text.compare(at, 2, "//") == 0) {
        found.name = std::move(identifier);
    }
    return found;
}

using directives_scanned = include_lookups::scanned;

directives_scanned directives_scan(std::string_view raw) {
    const std::string text = directives_spliced(raw);
    const std::string_view view = text;
    directives_scanned scanned;
    std::vector<include_directive>& found = scanned.directives;
    const auto add = [&found](include_directive directive) {
        const auto same = [&directive](const include_directive& each) {
            return std::tie(each.name, each.quoted, each.next, each.computed) ==
                   std::tie(directive.name, directive.quoted, directive.next, directive.computed);
        };
        if (std::none_of(found.begin(), found.end(), same)) found.push_back(std::move(directive));
    };
    // Nothing but blanks and comments since the last line feed: a '#' here begins a directive.
    bool line_start = true;
    for (std::size_t at = 0; at < view.size();) {
        const char c = view[at];
        if (c == '\n') {
            line_start = true;
            ++at;
        } else if (directive_blank(c)) {
            ++at;
        } else if (view.compare(at, 2, "//") == 0) {
            at = std::min(view.find('\n', at), view.size());
        } else if (view.compare(at, 2, "/*") == 0) {
            // A comment is one blank, also across lines.
            const std::size_t end = view.find("*/", at + 2);
            at = end == std::string_view::npos ? view.size() : end + 2;
        } else if (line_start && (c == '#' || view.compare(at, 2, "%:") == 0)) {
            line_start = false;
            at = skip_blanks(view, at + (c == '#' ? 1 : 2));
            std::size_t end = at;
            while (end < view.size() && identifier_char(view[end])) ++end;
            const std::string_view word = view.substr(at, end - at);
            if (word == "include" || word == "include_next" || word == "import") {
                at = skip_blanks(view, end);
                include_directive directive = directive_header_name(view, at);
                if (directive.computed) directive = directive_computed(view, at);
                directive.next = word == "include_next";
                add(std::move(directive));
                at = std::min(view.find('\n', at), view.size());
            } else if (word == "define") {
                // #define NAME "header" or <header>: what an include of NAME asks for;
                // #define NAME OTHER: what OTHER asks for; anything else: not known.
                at = skip_blanks(view, end);
                std::string identifier = directive_identifier(view, at);
                if (identifier.empty()) continue;
                if (at < view.size() && view[at] == '(') {
                    scanned.functions.push_back(std::move(identifier));
                    continue;
                }
                std::size_t value = skip_blanks(view, at);
                include_directive directive = directive_header_name(view, value);
                if (directive.computed) directive = directive_computed(view, value);
                scanned.macros.push_back({std::move(identifier), std::move(directive)});
            } else {
                // Any other directive's words are read as code is: #if __has_include(...).
                at = end;
            }
        } else if (identifier_start(c)) {
            line_start = false;
            std::size_t end = at;
            while (end < view.size() && identifier_char(view[end])) ++end;
            const std::string_view word = view.substr(at, end - at);
            at = end;
            if (at < view.size() && view[at] == '"' && word.ends_with('R') &&
                (word == "R" || word == "LR" || word == "uR" || word == "UR" || word == "u8R")) {
                at = skip_raw(view, at);
            } else if (word == "__has_include" || word == "__has_include_next") {
                std::size_t inner = skip_blanks(view, at);
                // defined(__has_include), #ifdef __has_include: no name asked for.
                if (inner >= view.size() || view[inner] != '(') continue;
                inner = skip_blanks(view, inner + 1);
                include_directive directive = directive_header_name(view, inner);
                if (directive.computed) directive = directive_computed(view, inner);
                directive.next = word == "__has_include_next";
                add(std::move(directive));
                at = inner;
            }
        } else if (c >= '0' && c <= '9') {
            // A number, digit separators (1'000) and all: no character literal begins in it.
            line_start = false;
            while (at < view.size() &&
                   (identifier_char(view[at]) || view[at] == '.' || view[at] == '\'' ||
                    ((view[at] == '+' || view[at] == '-') && std::string_view("eEpP").find(view[at - 1]) != std::string_view::npos))) {
                ++at;
            }
        } else if (c == '"' || c == '\'') {
            line_start = false;
            at = skip_literal(view, at);
        } else {
            line_start = false;
            ++at;
        }
    }
    return scanned;
}

}  // namespace

std::vector<include_directive> include_lookups::directives(std::string_view text) {
    return directives_scan(text).directives;
}

std::vector<include_lookups::macro> include_lookups::macros(std::string_view text) {
    std::vector<macro> found = directives_scan(text).macros;
    std::erase_if(found, [](const macro& each) { return each.value.computed; });
    return found;
}

bool include_lookups::found(const std::filesystem::path& path) {
    struct ::stat status {};
    return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

include_lookups::scanned include_lookups::scan(std::string_view text) { return directives_scan(text); }

include_lookups::result include_lookups::of(const std::vector<source>& sources, const search_order& order) {
    std::vector<scanned> texts;
    texts.reserve(sources.size());
    for (const source& file : sources) texts.push_back(directives_scan(file.text));
    std::vector<scanned_source> read;
    read.reserve(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) read.push_back({sources[i].path, &texts[i]});
    return of(read, order);
}

namespace {

// Whether a header name a macro stands for holds a word that is itself a macro: the
// preprocessor spells the name after replacing it (#define H <DIR/x.h>).
bool names_a_macro(const std::string& name, const std::map<std::string, std::vector<include_directive>>& defined,
                   const std::set<std::string>& functions) {
    for (std::size_t at = 0; at < name.size();) {
        if (!identifier_start(name[at])) {
            ++at;
            continue;
        }
        const std::size_t start = at;
        while (at < name.size() && identifier_char(name[at])) ++at;
        const std::string word = name.substr(start, at - start);
        if (defined.contains(word) || functions.contains(word)) return true;
    }
    return false;
}

// pelk's state directory, a workspace's (a nested one's too): every build and configure
// writes below it, and no name a source spells leads into it by accident. A header the
// compile read from inside it (a dependency's installed headers, a checkout's) is followed
// as a file all the same, and a directory of its that the search order names (-I into the
// sysroot, a fetched package's own directory) is followed as a directory.
bool pelk_state_directory(const std::filesystem::path& directory) {
    return (directory.has_filename() ? directory : directory.parent_path()).filename() == ".pelk";
}

// The directories and every directory below them, links to directories followed (each
// directory once), pelk's state directory left out; one that is not there is kept as it
// is. Bounded: past the bound the rest is not followed.
std::set<std::filesystem::path> directories_below(const std::set<std::filesystem::path>& tops) {
    constexpr std::size_t bound = 20'000;
    std::set<std::filesystem::path> all;
    std::set<std::pair<dev_t, ino_t>> visited;
    std::vector<std::filesystem::path> pending;
    for (const std::filesystem::path& top : tops) {
        if (!pelk_state_directory(top)) pending.push_back(top);
    }
    while (!pending.empty() && all.size() < bound) {
        std::filesystem::path directory = std::move(pending.back());
        pending.pop_back();
        struct ::stat status {};
        if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            all.insert(std::move(directory));
            continue;
        }
        if (!visited.emplace(status.st_dev, status.st_ino).second) continue;
        std::error_code error;
        for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
            std::error_code kind;
            if (it->is_directory(kind) && !pelk_state_directory(it->path())) pending.push_back(it->path());
        }
        all.insert(std::move(directory));
    }
    return all;
}

}  // namespace

include_lookups::result include_lookups::of(const std::vector<scanned_source>& sources, const search_order& order) {
    std::set<std::filesystem::path> probes;
    std::set<std::filesystem::path> searched_whole;
    // A name in angle brackets is searched the same way from every file: once.
    std::set<std::tuple<std::filesystem::path, std::string, bool, bool>> asked;
    // What the macros named by an include stand for, wherever they are defined.
    std::map<std::string, std::vector<include_directive>> defined;
    std::set<std::string> functions;
    for (const scanned_source& file : sources) {
        for (const macro& each : file.text->macros) defined[each.identifier].push_back(each.value);
        functions.insert(file.text->functions.begin(), file.text->functions.end());
    }
    // What a name made by a macro asks for: the header names its definitions come to, and
    // an unnamed computed one when any of them can't be told.
    const auto expanded = [&](const include_directive& directive) {
        std::vector<include_directive> asking;
        bool unknown = false;
        std::vector<std::string> pending{directive.name};
        std::set<std::string> seen;
        while (!pending.empty() && !unknown) {
            const std::string name = std::move(pending.back());
            pending.pop_back();
            if (!seen.insert(name).second) continue;
            const auto known = name.empty() ? defined.end() : defined.find(name);
            if (known == defined.end() || functions.contains(name)) {
                unknown = true;
                break;
            }
            for (const include_directive& value : known->second) {
                if (value.computed) {
                    if (value.name.empty()) unknown = true;
                    pending.push_back(value.name);
                } else if (!value.quoted && names_a_macro(value.name, defined, functions)) {
                    unknown = true;
                } else {
                    include_directive each = value;
                    each.next = directive.next;
                    asking.push_back(std::move(each));
                }
            }
        }
        if (unknown) {
            include_directive whole;
            whole.computed = true;
            asking.push_back(std::move(whole));
        }
        return asking;
    };
    for (const scanned_source& file : sources) {
        const std::filesystem::path own = file.path.parent_path();
        std::vector<include_directive> asking;
        for (const include_directive& directive : file.text->directives) {
            if (!directive.computed) {
                asking.push_back(directive);
                continue;
            }
            std::vector<include_directive> made = expanded(directive);
            asking.insert(asking.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
        }
        for (const include_directive& directive : asking) {
            // A quoted name begins beside the file that asks for it, then goes on as an
            // angled one does. A name not known may be either.
            std::vector<std::filesystem::path> chain;
            if (directive.quoted || directive.computed) {
                chain.push_back(own);
                chain.insert(chain.end(), order.quoted.begin(), order.quoted.end());
            }
            chain.insert(chain.end(), order.directories.begin(), order.directories.end());
            chain.insert(chain.end(), order.system.begin(), order.system.end());
            if (directive.computed) {
                searched_whole.insert(chain.begin(), chain.end());
                searched_whole.insert(order.absent.begin(), order.absent.end());
                continue;
            }
            if (!asked.emplace(directive.quoted ? own : std::filesystem::path(), directive.name, directive.quoted,
                               directive.next)
                     .second) {
                continue;
            }
            const std::filesystem::path name = directive.name;
            if (name.is_absolute()) {
                probes.insert(name);
                continue;
            }
            // A directory left out of the order for not being there is looked in all the
            // same: where it stands in the order is not said.
            for (const std::filesystem::path& directory : order.absent) probes.insert(directory / name);
            for (const std::filesystem::path& directory : chain) {
                std::filesystem::path path = directory / name;
                const bool there = found(path);
                probes.insert(std::move(path));
                // #include_next goes on past where the asking file was found: every
                // directory of the order counts, the file's own included.
                if (there && !directive.next) break;
            }
        }
    }
    if (!searched_whole.empty()) searched_whole = directories_below(searched_whole);
    return {{probes.begin(), probes.end()}, {searched_whole.begin(), searched_whole.end()}};
}

include_lookups::search_order include_lookups::listed(std::string_view said) {
    search_order order;
    constexpr std::string_view absent_line = "ignoring nonexistent directory \"";
    constexpr std::string_view quoted_start = "#include \"...\" search starts here:";
    constexpr std::string_view angled_start = "#include <...> search starts here:";
    std::vector<std::filesystem::path>* list = nullptr;
    for (std::size_t at = 0; at < said.size();) {
        const std::size_t end = std::min(said.find('\n', at), said.size());
        std::string_view line = said.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with(absent_line) && line.ends_with('"') && line.size() > absent_line.size() + 1) {
            line = line.substr(absent_line.size(), line.size() - absent_line.size() - 1);
            if (line.front() == '/') order.absent.push_back(resolved(std::string(line)));
        } else if (line == quoted_start) {
            list = &order.quoted;
        } else if (line == angled_start) {
            list = &order.directories;
        } else if (list != nullptr && line.starts_with(' ')) {
            line.remove_prefix(1);
            if (line.ends_with(" (framework directory)")) line.remove_suffix(std::string_view(" (framework directory)").size());
            if (!line.empty() && line.front() == '/') list->push_back(resolved(std::string(line)));
        } else {
            list = nullptr;  // "End of search list."
        }
    }
    return order;
}

std::filesystem::path include_lookups::resolved(const std::filesystem::path& path) {
    std::filesystem::path head, tail;
    bool dots = false;
    for (const std::filesystem::path& part : path) {
        if (part == "..") {
            dots = true;
            head /= tail;
            head /= part;
            tail.clear();
        } else {
            tail /= part;
        }
    }
    if (!dots) return path.lexically_normal();
    // Up to the last "..", as the kernel walks it; what follows has none to go back over.
    std::error_code error;
    const std::filesystem::path real = std::filesystem::weakly_canonical(head, error);
    if (error) return path;
    return (real / tail).lexically_normal();
}

std::vector<std::filesystem::path> include_lookups::links_along(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> links;
    if (!path.is_absolute()) return links;
    std::vector<std::filesystem::path> rest;  // what is left to walk, the next part last
    const std::filesystem::path within = path.relative_path();
    for (const std::filesystem::path& part : within) rest.insert(rest.begin(), part);
    std::filesystem::path at = path.root_path();
    for (int followed = 0; !rest.empty();) {
        const std::filesystem::path part = std::move(rest.back());
        rest.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            at = at.parent_path();  // `at` holds no link: its parent is where ".." leads
            continue;
        }
        std::filesystem::path next = at / part;
        struct ::stat status {};
        if (::lstat(next.c_str(), &status) != 0) break;
        if (!S_ISLNK(status.st_mode)) {
            at = std::move(next);
            continue;
        }
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(next, error);
        links.push_back(std::move(next));
        // The kernel gives up past 40 links; what follows one it can't read is not walked.
        if (error || ++followed > 40) break;
        if (target.is_absolute()) at = target.root_path();
        const std::filesystem::path leads = target.relative_path();
        const std::vector<std::filesystem::path> parts(leads.begin(), leads.end());
        rest.insert(rest.end(), parts.rbegin(), parts.rend());
    }
    return links;
}

std::string include_lookups::names_digest(const std::filesystem::path& directory, std::error_code& error) {
    std::vector<std::string> names;
    error.clear();
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (!own_name(name)) names.push_back(std::move(name));
    }
    if (error) return {};
    std::sort(names.begin(), names.end());
    sha256 digest;
    for (const std::string& name : names) digest.update(name).update(std::string_view("\0", 1));
    return "names:" + digest.hex();
}

}  // namespace ze::pm::detail
