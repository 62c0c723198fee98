#include "ze/pm/manifest/literal_manifest.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "core/filesystem/file_read.hpp"
#include "ze/pm/compiler_options.hpp"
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
//   value       := a plain string literal (printable ASCII, no backslash)
//                  | [ "ze" "::" "pm" "::" ] "compiler_options" "::" constant
//
// with white space and comments between tokens. The project is the one variable named
// `project`; a target is named so that no declaration of the headers or of the C library
// can clash with it, and is used by the project only after it is declared. Anything else
// (other preprocessor lines, escapes, raw or prefixed literals, concatenation, empty or
// nested braces, other types or qualifiers, any other call, a name declared twice) is not
// read here.

enum class token_kind { name, literal, punctuation, end };

struct token {
    token_kind kind = token_kind::end;
    std::string text;
};

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

constexpr std::array<std::string_view, 2> allowed_headers{"<ze/pm/project.hpp>", "<ze/pm/target.hpp>"};

// The text as tokens, with the headers it includes; nothing when it holds anything the
// subset has no token for.
struct scanned {
    std::vector<token> tokens;
    std::vector<std::string> headers;
};

std::optional<scanned> scan(std::string_view text) {
    scanned out;
    bool line_start = true;  // only blanks so far on this line
    bool code_seen = false;  // a token after which no include may come
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (static_cast<unsigned char>(c) >= 0x7f || (static_cast<unsigned char>(c) < 0x20 && !blank(c))) {
            return std::nullopt;
        }
        if (c == '\\') return std::nullopt;  // a spliced line or an escape
        if (c == '\n') {
            line_start = true;
            ++at;
            continue;
        }
        if (blank(c)) {
            ++at;
            continue;
        }
        if (c == '#') {
            if (!line_start || code_seen) return std::nullopt;
            const std::size_t end = std::min(text.find('\n', at), text.size());
            std::string_view line = text.substr(at + 1, end - at - 1);
            const auto trim = [](std::string_view& s) {
                while (!s.empty() && blank(s.front())) s.remove_prefix(1);
                while (!s.empty() && blank(s.back())) s.remove_suffix(1);
            };
            trim(line);
            if (!line.starts_with("include")) return std::nullopt;
            line.remove_prefix(7);
            trim(line);
            if (std::find(allowed_headers.begin(), allowed_headers.end(), line) == allowed_headers.end()) {
                return std::nullopt;
            }
            out.headers.emplace_back(line);
            at = end;
            continue;
        }
        line_start = false;
        if (c == '/' && at + 1 < text.size() && text[at + 1] == '/') {
            at = std::min(text.find('\n', at), text.size());
            continue;
        }
        if (c == '/' && at + 1 < text.size() && text[at + 1] == '*') {
            const std::size_t end = text.find("*/", at + 2);
            if (end == std::string_view::npos) return std::nullopt;
            at = end + 2;
            continue;
        }
        code_seen = true;
        if (name_start(c)) {
            const std::size_t begin = at;
            while (at < text.size() && name_char(text[at])) ++at;
            // A literal right after a name would be a prefixed one (u8"", L"", R"()").
            if (at < text.size() && (text[at] == '"' || text[at] == '\'')) return std::nullopt;
            out.tokens.push_back({token_kind::name, std::string(text.substr(begin, at - begin))});
            continue;
        }
        if (c == '"') {
            const std::size_t end = text.find_first_of("\"\n", at + 1);
            if (end == std::string_view::npos || text[end] != '"') return std::nullopt;
            // Printable ASCII only: no escape, and no character whose encoding a compiler
            // might see otherwise.
            for (std::size_t i = at + 1; i < end; ++i) {
                if (text[i] < 0x20 || text[i] > 0x7e || text[i] == '\\') return std::nullopt;
            }
            out.tokens.push_back({token_kind::literal, std::string(text.substr(at + 1, end - at - 1))});
            at = end + 1;
            // A name right after a literal would be a user-defined literal's suffix.
            if (at < text.size() && name_char(text[at])) return std::nullopt;
            continue;
        }
        if (c == ':' && at + 1 < text.size() && text[at + 1] == ':') {
            out.tokens.push_back({token_kind::punctuation, "::"});
            at += 2;
            continue;
        }
        if (std::string_view("(){}.,;=").find(c) != std::string_view::npos) {
            // "..." or ".5" are not the member access of a call.
            if (c == '.' && at + 1 < text.size() && (text[at + 1] == '.' || (text[at + 1] >= '0' && text[at + 1] <= '9'))) {
                return std::nullopt;
            }
            out.tokens.push_back({token_kind::punctuation, std::string(1, c)});
            ++at;
            continue;
        }
        return std::nullopt;
    }
    out.tokens.push_back({token_kind::end, {}});
    return out;
}

constexpr auto keywords = std::to_array<std::string_view>({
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
    "void",      "volatile",     "wchar_t",     "while",     "xor",          "xor_eq"});

// Names the API headers declare in ze::pm (seen through `using namespace`), names of the
// global scope or the language, and the C library's lower-case macros, which no manifest
// variable of the subset may take.
constexpr auto taken_names = std::to_array<std::string_view>({
    "ze",       "pm",        "std",     "main",    "target",  "toolchain", "compiler_options", "option_mapping",
    "descriptor_schema_version", "errno", "offsetof", "assert", "alloca",  "stdin",   "stdout",  "stderr",
    "setjmp",   "va_list",   "va_arg",    "va_start", "va_end",  "va_copy", "major",   "minor",    "makedev",  "abi",
    "operator", "typeof"});

// Whether a target variable of the subset may be called so: lower-case letters, digits and
// single underscores, and nothing any included declaration could already mean.
bool free_name(const std::string& name) {
    if (name.empty() || name.front() < 'a' || name.front() > 'z') return false;
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; })) {
        return false;
    }
    if (name.find("__") != std::string::npos || name.ends_with("_t") || name.ends_with("_descriptor")) return false;
    if (name == "project") return false;
    if (std::find(keywords.begin(), keywords.end(), name) != keywords.end()) return false;
    if (std::find(taken_names.begin(), taken_names.end(), name) != taken_names.end()) return false;
    // A function or variable of the C and C++ libraries (remove, time, index, ...): the
    // headers declare many of them in the global namespace.
    return ::dlsym(RTLD_DEFAULT, name.c_str()) == nullptr;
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

class reader {
public:
    reader(std::vector<token> tokens, std::vector<std::string> headers)
        : tokens_(std::move(tokens)), headers_(std::move(headers)) {}

    std::optional<project_descriptor> run() {
        if (accept_name("using")) {
            if (!(accept_name("namespace") && accept_name("ze") && accept("::") && accept_name("pm") && accept(";"))) {
                return std::nullopt;
            }
            using_api_ = true;
        }
        while (peek().kind != token_kind::end) {
            if (!declaration()) return std::nullopt;
        }
        if (!project_) return std::nullopt;
        return std::move(project_);
    }

private:
    const token& peek(std::size_t ahead = 0) const { return tokens_[std::min(at_ + ahead, tokens_.size() - 1)]; }

    bool accept(std::string_view punctuation) {
        if (peek().kind != token_kind::punctuation || peek().text != punctuation) return false;
        ++at_;
        return true;
    }

    bool accept_name(std::string_view name) {
        if (peek().kind != token_kind::name || peek().text != name) return false;
        ++at_;
        return true;
    }

    std::optional<std::string> take_name() {
        if (peek().kind != token_kind::name) return std::nullopt;
        return tokens_[at_++].text;
    }

    bool included(std::string_view header) const {
        return std::find(headers_.begin(), headers_.end(), header) != headers_.end();
    }

    // One value of a call: a literal, or a compiler_options constant where target.hpp is
    // included (and qualified in full unless the API's namespace is in use).
    std::optional<std::string> value() {
        if (peek().kind == token_kind::literal) return tokens_[at_++].text;
        if (!included("<ze/pm/target.hpp>")) return std::nullopt;
        const bool qualified = accept_name("ze");
        if (qualified && !(accept("::") && accept_name("pm") && accept("::"))) return std::nullopt;
        if (!qualified && !using_api_) return std::nullopt;
        if (!(accept_name("compiler_options") && accept("::"))) return std::nullopt;
        const std::optional<std::string> constant = take_name();
        if (!constant) return std::nullopt;
        for (const option_constant& option : option_constants) {
            if (option.name == *constant) return std::string(option.value);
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
    bool suffixed_list_call(builder& made, const lists& known, const std::string& call) {
        for (const std::string_view suffix : {std::string_view("_set"), std::string_view("_append")}) {
            if (!call.ends_with(suffix)) continue;
            const auto list = known.find(std::string_view(call).substr(0, call.size() - suffix.size()));
            if (list != known.end()) return list_call(made, list->second, suffix == "_set");
        }
        return false;
    }

    bool target_call(target& made, const std::string& call) {
        if (const auto setter = target_setters().find(call); setter != target_setters().end()) {
            bool braced = false;
            const std::optional<std::vector<std::string>> values = arguments(braced);
            if (!values || braced) return false;
            (made.*setter->second)(values->front());
            return true;
        }
        return suffixed_list_call(made, target_lists(), call);
    }

    bool project_call(project& made, const std::string& call) {
        if (call == "target_set" || call == "targets_append") {
            if (!accept("(")) return false;
            const std::optional<std::string> name = take_name();
            if (!name || !accept(")")) return false;
            const auto found = targets_.find(*name);
            if (found == targets_.end()) return false;
            if (call == "target_set") {
                made.target_set(found->second);
            } else {
                made.targets_append(found->second);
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
    bool chain(builder& made, bool (reader::*call)(builder&, const std::string&)) {
        for (;;) {
            if (!accept(".")) return false;
            const std::optional<std::string> name = take_name();
            if (!name) return false;
            if (*name == "create") return accept("(") && accept(")");
            if (!(this->*call)(made, *name)) return false;
        }
    }

    bool declaration() {
        if (!accept_name("auto")) return false;
        const std::optional<std::string> name = take_name();
        if (!name || !accept("=")) return false;
        if (!(accept_name("ze") && accept("::") && accept_name("pm") && accept("::"))) return false;
        const std::optional<std::string> kind = take_name();
        if (!kind || !accept("(") || !accept(")")) return false;
        if (*kind == "target") {
            if (!included("<ze/pm/target.hpp>") || !free_name(*name) || targets_.contains(*name)) return false;
            target made;
            if (!chain(made, &reader::target_call) || !accept(";")) return false;
            targets_.emplace(*name, made.create());
            return true;
        }
        if (*kind == "project") {
            if (!included("<ze/pm/project.hpp>") || *name != "project" || project_) return false;
            project made;
            if (!chain(made, &reader::project_call) || !accept(";")) return false;
            project_ = made.create();
            return true;
        }
        return false;
    }

    std::vector<token> tokens_;
    std::vector<std::string> headers_;
    std::size_t at_ = 0;
    bool using_api_ = false;
    std::map<std::string, target_descriptor> targets_;
    std::optional<project_descriptor> project_;
};

}  // namespace

std::optional<project_descriptor> literal_manifest::read(std::string_view text) {
    std::optional<scanned> found = scan(text);
    if (!found) return std::nullopt;
    try {
        std::optional<project_descriptor> built = reader(std::move(found->tokens), std::move(found->headers)).run();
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
