#include "console/cli/completion_script.hpp"

#include "console/cli/usage_error.hpp"

namespace ze::console::cli {

namespace {

// Characters no shell gives a meaning to inside a word.
bool plain_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ',' || c == '/' || c == '@' || c == '+' || c == '%';
}

bool plain_word(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!plain_character(c)) return false;
    }
    return true;
}

// One word for bash or zsh: bare when plain, else in single quotes, or in $'...' when it
// holds control characters, which single quotes would carry across lines.
std::string posix_quote(std::string_view text) {
    if (plain_word(text)) return std::string(text);
    bool control = false;
    for (char c : text) control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    if (!control) {
        std::string quoted = "'";
        for (char c : text) {
            if (c == '\'') {
                quoted += "'\\''";
            } else {
                quoted += c;
            }
        }
        return quoted + "'";
    }
    static const char hex[] = "0123456789abcdef";
    std::string quoted = "$'";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            quoted += "\\x";
            quoted += hex[byte >> 4];
            quoted += hex[byte & 0xf];
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The inside of a single-quoted bash or zsh word: each quote closes, escapes and reopens.
std::string inside_single_quotes(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out;
}

// The inside of a single-quoted fish word: only backslash and quote are escaped there.
std::string inside_fish_quotes(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out;
}

std::string fish_quote(std::string_view text) {
    if (plain_word(text)) return std::string(text);
    std::string quoted = "'";
    quoted += inside_fish_quotes(text);
    quoted += "'";
    return quoted;
}

// A shell function name made from the program's name.
std::string function_name_part(std::string_view text) {
    std::string out;
    for (char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        out += keep ? c : '_';
    }
    return out;
}

struct member {
    const std::string& name;
    const std::string& description;
};

std::vector<member> members_of(const group& grp) {
    std::vector<member> members;
    for (const auto& cmd : grp.commands) members.push_back({cmd->name, cmd->description});
    for (const auto& sub : grp.groups) members.push_back({sub->name, sub->description});
    return members;
}

// The word list, each word quoted once for the expansion the completion machinery
// applies to it (compgen -W and the zsh action list both expand their words).
std::string expanded_word_list(const std::vector<member>& members) {
    std::string words;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) words += ' ';
        words += posix_quote(members[i].name);
    }
    return words;
}

}  // namespace

std::string generate_completion_script(const group& grp, std::string_view shell) {
    const auto members = members_of(grp);
    const std::string& prog = grp.name;
    if (shell == "bash") {
        std::string function = "_";
        function += function_name_part(prog);
        function += "_complete";
        return function + "() {\n  COMPREPLY=( $(compgen -W '" + inside_single_quotes(expanded_word_list(members)) +
               "' -- \"${COMP_WORDS[COMP_CWORD]}\") )\n}\ncomplete -F " + function + " " + posix_quote(prog) + "\n";
    }
    if (shell == "zsh") {
        return "#compdef " + posix_quote(prog) + "\n_arguments '1:command:(" +
               inside_single_quotes(expanded_word_list(members)) + ")'\n";
    }
    if (shell == "fish") {
        std::string script;
        for (const auto& m : members) {
            // The -a list is expanded by fish when it completes, so the name is quoted
            // once for that and once for the line itself.
            script += "complete -c " + fish_quote(prog) + " -f -a " + fish_quote(fish_quote(m.name)) + " -d '" +
                      inside_fish_quotes(m.description) + "'\n";
        }
        return script;
    }
    throw usage_error("Unsupported completion shell '" + std::string(shell) + "' (expected bash, zsh, or fish).");
}

}  // namespace ze::console::cli
