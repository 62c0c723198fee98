#include "ze/pm/manifest/literal_manifest.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "core/filesystem/file_read.hpp"
#include "ze/pm/compiler_options.hpp"
#include "ze/pm/descriptor_plugin.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/model/sha256.hpp"
#include "ze/pm/project.hpp"
#include "ze/pm/target.hpp"

// The API headers as this pelk was built with them: their names, and the digest of one
// line "<name> <sha256>\n" per header in that order.
#ifndef PELK_MANIFEST_API_HEADERS
#define PELK_MANIFEST_API_HEADERS ""
#endif
#ifndef PELK_MANIFEST_API_DIGEST
#define PELK_MANIFEST_API_DIGEST ""
#endif

namespace ze::pm {

namespace {

namespace fs = std::filesystem;

// The subset, in tokens:
//
//   manifest    := { include } [ "using" "namespace" "ze" "::" "pm" ";" ] { declaration }
//   include     := a line "#include <ze/pm/project.hpp>" or "#include <ze/pm/target.hpp>"
//   declaration := "auto" name "=" "ze" "::" "pm" "::" ( "target" | "project" ) "(" ")"
//                  { "." call } "." "create" "(" ")" ";"
//   call        := setter "(" value ")" | appender "(" ( value | "{" value { "," value } "}" ) ")"
//                  | list setter "(" "{" value { "," value } "}" ")"
//                  | "target_set" "(" name ")" | "targets_append" "(" name ")"
//                  | "task_file_add" "(" value "," value ")"
//   value       := a plain string literal (printable ASCII and tabs, no backslash)
//                  | [ "ze" "::" "pm" "::" ] "compiler_options" "::" constant
//
// with white space and comments between tokens. The project is the one variable named
// `project`; a target is named so that no declaration of the headers or of the loader can
// clash with it, and is used by the project only after it is declared. Anything else
// (other preprocessor lines, escapes, raw or prefixed literals, concatenation, empty or
// nested braces, other types or qualifiers, any other call, a name declared twice) is not
// read here.
//
// The text is read only where every byte of it lexes the same for this reader and for any
// compiler: printable ASCII, tabs and line ends, and nothing a compiler translates before
// it lexes. So no backslash anywhere, comments included (a spliced line continues a `//`
// comment, and `*\` before a line end closes a block comment), no carriage return but in a
// CR LF line end (a lone one ends a `//` comment for some compilers), no form feed or
// vertical tab, and no trigraph.

enum class token_kind { name, literal, punctuation, end, invalid };

// A token of the text, viewed where it lies: a manifest of millions of tokens costs no
// memory for them, as they are read one at a time.
struct token {
    token_kind kind = token_kind::end;
    std::string_view text;
};

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool plain_text(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '\n' || c == '\t') continue;
        if (c == '\r') {
            if (at + 1 < text.size() && text[at + 1] == '\n') continue;
            return false;
        }
        if (c < 0x20 || c > 0x7e || c == '\\') return false;
        // "??/" is a backslash, and "??=" a '#', where a compiler still reads trigraphs.
        if (c == '?' && at + 2 < text.size() && text[at + 1] == '?' &&
            std::string_view("=/'()!<>-").find(text[at + 2]) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// The tokens of a text that plain_text accepts, one at a time, with the include lines
// before them.
class lexer {
public:
    explicit lexer(std::string_view text) : text_(text) {}

    token next() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '\n') {
                line_start_ = true;
                ++at_;
                continue;
            }
            if (blank(c)) {
                ++at_;
                continue;
            }
            if (c == '#') {
                // A directive is the first token of its line, and only includes come before
                // the code.
                if (!line_start_ || code_seen_ || !include_line()) return {token_kind::invalid, {}};
                continue;
            }
            // A comment before a '#' makes it no directive for this reader.
            line_start_ = false;
            if (text_.substr(at_, 2) == "//") {
                at_ = std::min(text_.find('\n', at_), text_.size());
                continue;
            }
            if (text_.substr(at_, 2) == "/*") {
                const std::size_t end = text_.find("*/", at_ + 2);
                if (end == std::string_view::npos) return {token_kind::invalid, {}};
                at_ = end + 2;
                continue;
            }
            code_seen_ = true;
            return code_token();
        }
        return {token_kind::end, {}};
    }

    bool included(std::string_view header) const {
        return header == "<ze/pm/project.hpp>" ? project_included_ : header == "<ze/pm/target.hpp>" && target_included_;
    }

private:
    // The include line at the '#' under at_; false for any other directive.
    bool include_line() {
        const std::size_t end = std::min(text_.find('\n', at_), text_.size());
        std::string_view line = text_.substr(at_ + 1, end - at_ - 1);
        const auto trim = [](std::string_view& s) {
            while (!s.empty() && blank(s.front())) s.remove_prefix(1);
            while (!s.empty() && blank(s.back())) s.remove_suffix(1);
        };
        trim(line);
        if (!line.starts_with("include")) return false;
        line.remove_prefix(7);
        trim(line);
        if (line == "<ze/pm/project.hpp>") {
            project_included_ = true;
        } else if (line == "<ze/pm/target.hpp>") {
            target_included_ = true;
        } else {
            return false;
        }
        at_ = end;
        return true;
    }

    token code_token() {
        const char c = text_[at_];
        const std::size_t begin = at_;
        if (name_start(c)) {
            while (at_ < text_.size() && name_char(text_[at_])) ++at_;
            // A literal right after a name would be a prefixed one (u8"", L"", R"()").
            if (at_ < text_.size() && (text_[at_] == '"' || text_[at_] == '\'')) return {token_kind::invalid, {}};
            return {token_kind::name, text_.substr(begin, at_ - begin)};
        }
        if (c == '"') {
            const std::size_t end = text_.find_first_of("\"\r\n", at_ + 1);
            if (end == std::string_view::npos || text_[end] != '"') return {token_kind::invalid, {}};
            at_ = end + 1;
            // A name right after a literal would be a user-defined literal's suffix.
            if (at_ < text_.size() && name_char(text_[at_])) return {token_kind::invalid, {}};
            return {token_kind::literal, text_.substr(begin + 1, end - begin - 1)};
        }
        if (text_.substr(at_, 2) == "::") {
            at_ += 2;
            return {token_kind::punctuation, text_.substr(begin, 2)};
        }
        if (std::string_view("(){}.,;=").find(c) != std::string_view::npos) {
            // "..." or ".5" are not the member access of a call.
            if (c == '.' && at_ + 1 < text_.size() && (text_[at_ + 1] == '.' || (text_[at_ + 1] >= '0' && text_[at_ + 1] <= '9'))) {
                return {token_kind::invalid, {}};
            }
            ++at_;
            return {token_kind::punctuation, text_.substr(begin, 1)};
        }
        return {token_kind::invalid, {}};
    }

    std::string_view text_;
    std::size_t at_ = 0;
    bool line_start_ = true;  // only blanks so far on this line
    bool code_seen_ = false;  // a token after which no include may come
    bool project_included_ = false;
    bool target_included_ = false;
};

// Names with a meaning of the language at namespace scope, whether or not the headers use
// them.
constexpr auto language_names = std::to_array<std::string_view>({
    "alignas",   "alignof",      "and",         "and_eq",    "asm",          "atomic_cancel", "atomic_commit",
    "atomic_noexcept", "auto",   "bitand",      "bitor",     "bool",         "break",         "case",
    "catch",     "char",         "char8_t",     "char16_t",  "char32_t",     "class",         "compl",
    "concept",   "const",        "consteval",   "constexpr", "constinit",    "const_cast",    "continue",
    "co_await",  "co_return",    "co_yield",    "decltype",  "default",      "delete",        "do",
    "double",    "dynamic_cast", "else",        "enum",      "explicit",     "export",        "extern",
    "false",     "float",        "for",         "friend",    "goto",         "if",            "inline",
    "int",       "long",         "mutable",     "namespace", "new",          "noexcept",      "not",
    "not_eq",    "nullptr",      "operator",    "or",        "or_eq",        "private",       "protected",
    "public",    "reflexpr",     "register",    "reinterpret_cast", "requires", "return",     "short",
    "signed",    "sizeof",       "static",      "static_assert", "static_cast", "struct",     "switch",
    "synchronized", "template",  "this",        "thread_local", "throw",     "true",          "try",
    "typedef",   "typeid",       "typename",    "union",     "unsigned",     "using",         "virtual",
    "void",      "volatile",     "wchar_t",     "while",     "xor",          "xor_eq",        "typeof",
    "main"});

// The names the API headers take as a compile sees them (their macros, and every name the
// compiler refuses or reads otherwise as a manifest's target variable, the functions it
// calls on its own among them), generated from the headers by the build.
#ifndef PELK_RESERVED_MANIFEST_NAMES
#error "PELK_RESERVED_MANIFEST_NAMES names the generated list of the names the manifest API takes"
#endif
struct reserved_manifest_name {
    std::string_view name;
    bool called_on_its_own;  // a library function compiled code may call without being asked
};
constexpr reserved_manifest_name reserved_manifest_names[] = {
#include PELK_RESERVED_MANIFEST_NAMES
};
constexpr bool name_before(const reserved_manifest_name& one, const reserved_manifest_name& other) {
    return one.name < other.name;
}
static_assert(std::is_sorted(std::begin(reserved_manifest_names), std::end(reserved_manifest_names), name_before));

const reserved_manifest_name* reserved_entry(std::string_view name) {
    const auto found = std::lower_bound(std::begin(reserved_manifest_names), std::end(reserved_manifest_names),
                                        reserved_manifest_name{name, false}, name_before);
    return found != std::end(reserved_manifest_names) && found->name == name ? found : nullptr;
}

// The names of the generated loaders, which are linked with the manifest into one plug-in.
const std::set<std::string, std::less<>>& loader_names() {
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> found;
        for (const descriptor_plugin::kind what : {descriptor_plugin::kind::project, descriptor_plugin::kind::toolchain}) {
            const std::string source = descriptor_plugin::loader_source(what);
            for (std::size_t at = 0; at < source.size();) {
                if (!name_start(source[at])) {
                    ++at;
                    continue;
                }
                const std::size_t begin = at;
                while (at < source.size() && name_char(source[at])) ++at;
                found.emplace(source.substr(begin, at - begin));
            }
        }
        return found;
    }();
    return names;
}

// Whether a target variable of the subset may be called so: lower-case letters, digits and
// single underscores, and nothing any included declaration or the loader could already
// mean. The libraries loaded with the plug-in are no concern: it is linked so that its
// references to its own globals bind to them, whatever those libraries define.
bool free_name(std::string_view name) {
    if (name.empty() || name.front() < 'a' || name.front() > 'z') return false;
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; })) {
        return false;
    }
    if (name.find("__") != std::string_view::npos || name.ends_with("_t") || name.ends_with("_descriptor")) return false;
    if (name == "project") return false;
    if (std::find(language_names.begin(), language_names.end(), name) != language_names.end()) return false;
    if (reserved_entry(name) != nullptr) return false;
    return !loader_names().contains(name);
}

struct option_constant {
    std::string_view name;
    std::string_view value;
};

constexpr std::array<option_constant, 22> option_constants{{
    {"position_independent_code", compiler_options::position_independent_code},
    {"position_independent_executable", compiler_options::position_independent_executable},
    {"stack_protector_strong", compiler_options::stack_protector_strong},
    {"stack_protector_all", compiler_options::stack_protector_all},
    {"warnings_all", compiler_options::warnings_all},
    {"warnings_extra", compiler_options::warnings_extra},
    {"warnings_as_errors", compiler_options::warnings_as_errors},
    {"optimize_none", compiler_options::optimize_none},
    {"optimize_size", compiler_options::optimize_size},
    {"optimize_speed", compiler_options::optimize_speed},
    {"optimize_maximum", compiler_options::optimize_maximum},
    {"debug_information", compiler_options::debug_information},
    {"standard_c11", compiler_options::standard_c11},
    {"standard_c17", compiler_options::standard_c17},
    {"standard_cxx17", compiler_options::standard_cxx17},
    {"standard_cxx20", compiler_options::standard_cxx20},
    {"standard_cxx23", compiler_options::standard_cxx23},
    {"threads", compiler_options::threads},
    {"link_time_optimization", compiler_options::link_time_optimization},
    {"address_sanitizer", compiler_options::address_sanitizer},
    {"undefined_behavior_sanitizer", compiler_options::undefined_behavior_sanitizer},
    {"coverage", compiler_options::coverage},
}};

using target_text = target& (target::*)(std::string_view);
using target_list = target& (target::*)(std::initializer_list<std::string_view>);
using project_text = project& (project::*)(std::string_view);
using project_list = project& (project::*)(std::initializer_list<std::string_view>);

// A list field's setter of a braced list, which empties the list and appends each value in
// order, and its appender of one value.
template <class builder>
struct list_calls {
    builder& (builder::*set)(std::initializer_list<std::string_view>);
    builder& (builder::*append)(std::string_view);
};

const std::map<std::string, target_text, std::less<>>& target_setters() {
    static const std::map<std::string, target_text, std::less<>> calls{
        {"name_set", &target::name_set},
        {"version_set", &target::version_set},
        {"install_prefix_set", &target::install_prefix_set},
        {"directory_set", &target::directory_set},
        {"type_set", &target::type_set},
        {"scope_set", &target::scope_set},
        {"url_set", &target::url_set},
        {"language_set", &target::language_set},
        {"description_set", &target::description_set},
        {"toolchain_set", &target::toolchain_set},
    };
    return calls;
}

const std::map<std::string, list_calls<target>, std::less<>>& target_lists() {
#define PELK_TARGET_LIST(field)                                                  \
    {                                                                            \
        #field, {                                                                \
            static_cast<target_list>(&target::field##_set),                      \
                static_cast<target_text>(&target::field##_append)                \
        }                                                                        \
    }
    static const std::map<std::string, list_calls<target>, std::less<>> calls{
        PELK_TARGET_LIST(include_directories), PELK_TARGET_LIST(link_directories), PELK_TARGET_LIST(link_libraries),
        PELK_TARGET_LIST(options),             PELK_TARGET_LIST(sources),          PELK_TARGET_LIST(dependencies),
        PELK_TARGET_LIST(runtime_dependencies),
    };
#undef PELK_TARGET_LIST
    return calls;
}

const std::map<std::string, list_calls<project>, std::less<>>& project_lists() {
    static const std::map<std::string, list_calls<project>, std::less<>> calls{
        {"members", {static_cast<project_list>(&project::members_set), static_cast<project_text>(&project::members_append)}},
        {"tests", {static_cast<project_list>(&project::tests_set), static_cast<project_text>(&project::tests_append)}},
    };
    return calls;
}

// What the descriptors built so far may hold, every copy of a target counted, before the
// text is left to the compiler: a few appends of one large target would otherwise cost this
// process memory that grows with the square of the text, while the compile runs into the
// sandbox's own limits and fails there with its own error. Real manifests hold kilobytes.
constexpr std::size_t held_limit = std::size_t{16} << 20;

class reader {
public:
    explicit reader(std::string_view text) : lexer_(text) { advance(); }

    std::optional<project_descriptor> run() {
        if (accept_name("using")) {
            if (!(accept_name("namespace") && accept_name("ze") && accept("::") && accept_name("pm") && accept(";"))) {
                return std::nullopt;
            }
            using_api_ = true;
        }
        while (current_.kind != token_kind::end) {
            if (!declaration()) return std::nullopt;
        }
        if (!project_) return std::nullopt;
        return std::move(project_);
    }

private:
    void advance() { current_ = lexer_.next(); }

    bool accept(std::string_view punctuation) {
        if (current_.kind != token_kind::punctuation || current_.text != punctuation) return false;
        advance();
        return true;
    }

    bool accept_name(std::string_view name) {
        if (current_.kind != token_kind::name || current_.text != name) return false;
        advance();
        return true;
    }

    std::optional<std::string_view> take_name() {
        if (current_.kind != token_kind::name) return std::nullopt;
        const std::string_view name = current_.text;
        advance();
        return name;
    }

    // Counts what a builder is about to hold; false once that is more than the limit.
    bool hold(std::size_t bytes) {
        held_ += bytes;
        return held_ <= held_limit;
    }

    // One value of a call: a literal, or a compiler_options constant where target.hpp is
    // included (and qualified in full unless the API's namespace is in use).
    std::optional<std::string> value() {
        if (current_.kind == token_kind::literal) {
            std::string literal(current_.text);
            advance();
            if (!hold(sizeof(std::string) + literal.size())) return std::nullopt;
            return literal;
        }
        if (!lexer_.included("<ze/pm/target.hpp>")) return std::nullopt;
        const bool qualified = accept_name("ze");
        if (qualified && !(accept("::") && accept_name("pm") && accept("::"))) return std::nullopt;
        if (!qualified && !using_api_) return std::nullopt;
        if (!(accept_name("compiler_options") && accept("::"))) return std::nullopt;
        const std::optional<std::string_view> constant = take_name();
        if (!constant) return std::nullopt;
        for (const option_constant& option : option_constants) {
            if (option.name == *constant && hold(sizeof(std::string) + option.value.size())) {
                return std::string(option.value);
            }
        }
        return std::nullopt;
    }

    // "(" value ")" or "(" "{" value { "," value } "}" ")"; braced tells which.
    std::optional<std::vector<std::string>> arguments(bool& braced) {
        if (!accept("(")) return std::nullopt;
        std::vector<std::string> values;
        braced = accept("{");
        do {
            std::optional<std::string> one = value();
            if (!one) return std::nullopt;
            values.push_back(std::move(*one));
        } while (braced && accept(","));
        if (braced && !accept("}")) return std::nullopt;
        if (!accept(")")) return std::nullopt;
        return values;
    }

    template <class builder>
    bool list_call(builder& made, const list_calls<builder>& calls, bool set) {
        bool braced = false;
        const std::optional<std::vector<std::string>> values = arguments(braced);
        if (!values) return false;
        // A list setter takes a braced list only: one value would name no overload.
        if (set && !braced) return false;
        if (set) (made.*calls.set)({});
        for (const std::string& one : *values) (made.*calls.append)(one);
        return true;
    }

    // NAME_set or NAME_append of one of the builder's lists.
    template <class builder, class lists>
    bool suffixed_list_call(builder& made, const lists& known, std::string_view call) {
        for (const std::string_view suffix : {std::string_view("_set"), std::string_view("_append")}) {
            if (!call.ends_with(suffix)) continue;
            const auto list = known.find(call.substr(0, call.size() - suffix.size()));
            if (list != known.end()) return list_call(made, list->second, suffix == "_set");
        }
        return false;
    }

    bool target_call(target& made, std::string_view call) {
        if (const auto setter = target_setters().find(call); setter != target_setters().end()) {
            bool braced = false;
            const std::optional<std::vector<std::string>> values = arguments(braced);
            if (!values || braced) return false;
            (made.*setter->second)(values->front());
            return true;
        }
        return suffixed_list_call(made, target_lists(), call);
    }

    bool project_call(project& made, std::string_view call) {
        if (call == "target_set" || call == "targets_append") {
            if (!accept("(")) return false;
            const std::optional<std::string_view> name = take_name();
            if (!name || !accept(")")) return false;
            const auto found = targets_.find(*name);
            // Each use copies the whole target into the project.
            if (found == targets_.end() || !hold(found->second.held)) return false;
            if (call == "target_set") {
                made.target_set(found->second.descriptor);
            } else {
                made.targets_append(found->second.descriptor);
            }
            return true;
        }
        if (call == "task_file_add") {
            if (!accept("(")) return false;
            const std::optional<std::string> name = value();
            if (!name || !accept(",")) return false;
            const std::optional<std::string> path = value();
            if (!path || !accept(")")) return false;
            made.task_file_add(*name, *path);
            return true;
        }
        return suffixed_list_call(made, project_lists(), call);
    }

    // The calls of a chain up to and with its final create().
    template <class builder>
    bool chain(builder& made, bool (reader::*call)(builder&, std::string_view)) {
        for (;;) {
            if (!accept(".")) return false;
            const std::optional<std::string_view> name = take_name();
            if (!name) return false;
            if (*name == "create") return accept("(") && accept(")");
            if (!(this->*call)(made, *name)) return false;
        }
    }

    bool declaration() {
        if (!accept_name("auto")) return false;
        const std::optional<std::string_view> name = take_name();
        if (!name || !accept("=")) return false;
        if (!(accept_name("ze") && accept("::") && accept_name("pm") && accept("::"))) return false;
        const std::optional<std::string_view> kind = take_name();
        if (!kind || !accept("(") || !accept(")")) return false;
        if (*kind == "target") {
            if (!lexer_.included("<ze/pm/target.hpp>") || !free_name(*name) || targets_.contains(*name)) return false;
            const std::size_t before = held_;
            if (!hold(sizeof(target_descriptor))) return false;
            target made;
            if (!chain(made, &reader::target_call) || !accept(";")) return false;
            targets_.emplace(std::string(*name), stored_target{made.create(), held_ - before});
            return true;
        }
        if (*kind == "project") {
            if (!lexer_.included("<ze/pm/project.hpp>") || *name != "project" || project_) return false;
            project made;
            if (!chain(made, &reader::project_call) || !accept(";")) return false;
            project_ = made.create();
            return true;
        }
        return false;
    }

    struct stored_target {
        target_descriptor descriptor;
        std::size_t held;  // what a copy of it holds, as hold counts
    };

    lexer lexer_;
    token current_;
    bool using_api_ = false;
    std::size_t held_ = 0;
    std::map<std::string, stored_target, std::less<>> targets_;
    std::optional<project_descriptor> project_;
};

}  // namespace

std::optional<project_descriptor> literal_manifest::read(std::string_view text) {
    if (!plain_text(text)) return std::nullopt;
    try {
        std::optional<project_descriptor> built = reader(text).run();
        if (!built) return std::nullopt;
        // Through the JSON the sandbox program prints and pelk reads for a compiled
        // manifest, so that both roads end in the same record.
        std::string printed;
        to_json(*built).write(printed, -1, 0);
        return project_descriptor_from_json(parse_json(printed));
    } catch (const std::exception&) {
        // A value a builder refuses (a dependency text it can't read): the compiled
        // manifest fails the same way, and says so in its own words.
        return std::nullopt;
    }
}

bool literal_manifest::called_on_its_own(std::string_view name) {
    const reserved_manifest_name* found = reserved_entry(name);
    return found != nullptr && found->called_on_its_own;
}

bool literal_manifest::own_headers(const std::vector<fs::path>& header_directories) {
    // Looked at for every manifest (some 30 KB to hash): headers edited while a process
    // runs count from the next manifest on, as they would for a compile.
    const std::string_view names = PELK_MANIFEST_API_HEADERS;
    std::string lines;
    bool complete = !names.empty();
    for (std::size_t at = 0; complete && at < names.size();) {
        const std::size_t end = std::min(names.find(' ', at), names.size());
        const std::string name(names.substr(at, end - at));
        at = end + 1;
        if (name.empty()) continue;
        // The compiler takes each header from the first directory that has it.
        std::optional<std::string> contents;
        for (const fs::path& directory : header_directories) {
            std::error_code error;
            const fs::path header = directory / "ze" / "pm" / name;
            if (!fs::is_regular_file(header, error)) continue;
            contents = core::filesystem::file_read(header);
            break;
        }
        if (!contents) {
            complete = false;
            break;
        }
        lines += name + " " + sha256::of(*contents) + "\n";
    }
    return complete && sha256::of(lines) == PELK_MANIFEST_API_DIGEST;
}

}  // namespace ze::pm
