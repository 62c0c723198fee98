/*
 * Routes a list of words to the command or sub-group that its first word names. group::run deals
 * with help and the completion request itself, then either passes the remaining words to one
 * member or, for a chaining group, cuts the line into segments and runs them in turn. Sub-groups
 * go through the same run, so nesting is handled by recursion, with prog growing by one word at
 * each level. Usage errors found here are printed to the error stream and return 2.
 */
#include "console/cli/group.hpp"

#include "console/cli/completion_script.hpp"
#include "console/cli/render_help.hpp"
#include "console/cli/usage_error.hpp"

namespace ze::console::cli {

namespace {

bool answers_to(const std::string& name, const std::vector<std::string>& aliases, std::string_view word) {
    if (name == word) return true;
    for (const auto& alias : aliases) {
        if (alias == word) return true;
    }
    return false;
}

// A command first, then a sub-group; at most one of the two is set.
struct target {
    const command* cmd = nullptr;
    const group* sub = nullptr;
    explicit operator bool() const { return cmd != nullptr || sub != nullptr; }
};

// A command hides a sub-group that answers to the same word.
target find_target(const group& grp, std::string_view word) {
    if (const command* cmd = grp.find_command(word)) return {cmd, nullptr};
    return {nullptr, grp.find_group(word)};
}

// Needs a target that tested true; with both pointers null it would call run through a null sub.
int run_target(const target& t, const std::vector<std::string>& words, const std::string& prog, const cli::io& io) {
    return t.cmd != nullptr ? t.cmd->run(words, prog, io) : t.sub->run(words, prog, io);
}

}  // namespace

void group::add_command(command cmd) { commands.push_back(std::make_unique<command>(std::move(cmd))); }

const command* group::find_command(std::string_view word) const {
    for (const auto& cmd : commands) {
        if (answers_to(cmd->name, cmd->aliases, word)) return cmd.get();
    }
    return nullptr;
}

group* group::find_group(std::string_view word) const {
    for (const auto& sub : groups) {
        if (answers_to(sub->name, sub->aliases, word)) return sub.get();
    }
    return nullptr;
}

void group::print_error(std::ostream& out, std::string_view message) { command::print_error(out, message); }

int group::run(const std::vector<std::string>& words, const std::string& prog, const cli::io& io) const {
    // Only the first word is looked at, so a --help further on is left to the member that receives
    // it. The empty check must come first, since words[0] needs a word.
    if (words.empty() || words[0] == "--help" || words[0] == "-h") {
        *io.out << render_help(*this, prog, io.width);
        return 0;
    }
    if (words[0] == "--generate-completion") {
        if (words.size() < 2) {
            print_error(*io.err, "Missing option '--generate-completion' value.");
            return 2;
        }
        try {
            *io.out << generate_completion_script(*this, words[1]);
        } catch (const usage_error& e) {
            print_error(*io.err, e.what());
            return 2;
        }
        return 0;
    }

    if (!chain) {
        target t = find_target(*this, words[0]);
        if (!t) {
            print_error(*io.err, "No such command '" + words[0] + "'.");
            return 2;
        }
        std::vector<std::string> rest(words.begin() + 1, words.end());
        // The word is added as typed, so an alias appears in the member's prog: "demo dep", not
        // "demo dependency".
        return run_target(t, rest, prog + " " + words[0], io);
    }

    auto names_member = [this](std::string_view word) {
        for (const auto& cmd : commands) {
            if (answers_to(cmd->name, cmd->aliases, word)) return true;
        }
        for (const auto& sub : groups) {
            if (answers_to(sub->name, sub->aliases, word)) return true;
        }
        return false;
    };
    std::size_t position = 0;
    while (position < words.size()) {
        const std::string& word = words[position];
        target t = find_target(*this, word);
        // This can fail only for the first word, before any step has run: later rounds start at a
        // word that names_member has already accepted.
        if (!t) {
            print_error(*io.err, "No such command '" + word + "'.");
            return 2;
        }
        // A segment reaches up to the next member name. For first a b second, position 0 gives end
        // 3 and the segment a b; the next round starts at 3 with an empty segment.
        std::size_t end = position + 1;
        while (end < words.size() && !names_member(words[end])) ++end;
        std::vector<std::string> segment(words.begin() + static_cast<std::ptrdiff_t>(position) + 1,
                                         words.begin() + static_cast<std::ptrdiff_t>(end));
        int result = run_target(t, segment, prog + " " + word, io);
        // The first failing step ends the line, and its result becomes the group's.
        if (result != 0) return result;
        position = end;
    }
    return 0;
}

}  // namespace ze::console::cli
