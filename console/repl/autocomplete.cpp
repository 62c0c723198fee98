/*
 * Completes the word at the cursor of an input line. session::get_autocomplete passes the cursor
 * and a copy of the command list to exec, which first tries command names and aliases. Failing
 * that, it finds the command the segment starts with and matches the last word against its options
 * or what a completer supplies. An input value carries the line through these steps, cut into
 * prefix, context and suffix. The result is a whole new line, a list of candidates or nothing, and
 * the session's count of presses decides whether a list is passed on.
 */
#include "console/repl/autocomplete.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "console/repl/repl.hpp"
#include "console/repl/session.hpp"
#include "console/repl/text.hpp"

namespace ze::console::repl {

namespace {

namespace jsv = ze::console::repl::detail::js;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Where the first control byte (C0, DEL, or a C1 control, alone or in its UTF-8 form)
// starts, or npos.
std::size_t first_control(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = byte(i);
        if (is_control(c)) return i;
        const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
        bool sequence = length > 1 && c <= 0xF4 && i + length <= text.size();
        for (std::size_t k = 1; sequence && k < length; ++k) sequence = (byte(i + k) & 0xC0) == 0x80;
        if (sequence && c == 0xC2 && byte(i + 1) < 0xA0) return i;
        // A whole sequence is stepped over, so that its later bytes are not taken for lone C1
        // controls: U+00C9 is 0xC3 0x89, and 0x89 alone would be one.
        if (sequence) i += length - 1;
        else if (c >= 0x80 && c < 0xA0) return i;
    }
    return std::string_view::npos;
}

// What match found: nothing, several candidates, or one text (base and stem, and
// whether a blank ends the word).
struct match_outcome {
    enum class kind { none, list, text } found = kind::none;
    std::vector<std::string> items;
    std::string text;
    bool space = false;
};

// In names_mode the whole word is compared. Otherwise only the part after the last slash is, and
// the part before it is put back: "src/mai" against "main.cpp" gives "src/main.cpp". Candidates
// therefore have to be bare names, not paths.
match_outcome match_candidates(const std::string& word, std::vector<std::string> candidates, bool names_mode) {
    match_outcome out;
    std::sort(candidates.begin(), candidates.end());
    if (candidates.empty()) return out;
    std::string w = word;
    std::string base;
    if (!names_mode) {
        const auto pieces = text::split(word, '/');
        w = pieces.back();
        if (pieces.size() > 1) base = text::join(std::vector<std::string>(pieces.begin(), pieces.end() - 1), "/") + "/";
    }
    std::vector<std::string> matches;
    for (const auto& c : candidates) {
        if (text::strip(c).starts_with(w)) matches.push_back(c);
    }
    if (matches.empty()) return out;
    if (matches.size() == 1) {
        out.found = match_outcome::kind::text;
        out.text = base + matches.front();
        // A finished word gets a blank after it, but a candidate ending in a slash does not, so
        // that typing can go on below it.
        out.space = !text::strip(matches.front()).ends_with('/');
        return out;
    }
    std::size_t common = matches.front().size();
    for (const auto& m : matches) {
        std::size_t i = 0;
        while (i < common && i < m.size() && m[i] == matches.front()[i]) ++i;
        common = i;
    }
    // A shared prefix no longer than the typed text adds nothing, so the candidates are listed.
    // For "commit" and "common", typing "co" gives "comm" and typing "comm" gives the list.
    if (w.empty() || common == w.size()) {
        out.found = match_outcome::kind::list;
        out.items = std::move(matches);
        return out;
    }
    out.found = match_outcome::kind::text;
    out.text = base + matches.front().substr(0, common);
    return out;
}

value as_value(const match_outcome& m) {
    switch (m.found) {
        case match_outcome::kind::none: return {};
        case match_outcome::kind::list: return value(m.items);
        case match_outcome::kind::text: return value(m.space ? m.text + " " : m.text);
    }
    return {};
}

// The words of a segment cut at blanks that no quote or backslash protects; the words
// keep their quotes and backslashes.
std::vector<std::string> split_words(const std::string& segment) {
    // Starting with one empty piece keeps back() valid. Two blanks in a row or one at the end give
    // an empty word, so joining the pieces with single blanks restores the segment exactly.
    std::vector<std::string> pieces(1);
    char quote = 0;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        const char c = segment[i];
        if (quote == 0 && c == ' ') {
            pieces.emplace_back();
            continue;
        }
        pieces.back() += c;
        if (quote == 0 && c == '\\' && i + 1 < segment.size()) {
            pieces.back() += segment[++i];
        } else if (quote == 0 && (c == '\'' || c == '"')) {
            quote = c;
        } else if (quote == '"' && c == '\\' && i + 1 < segment.size()) {
            // Inside double quotes a backslash still protects the next character; inside single
            // quotes it is an ordinary one.
            pieces.back() += segment[++i];
        } else if (quote != 0 && c == quote) {
            quote = 0;
        }
    }
    return pieces;
}

bool is_array(const value& v) { return v.defined() && std::holds_alternative<variant::list>(v.data()->base()); }

}  // namespace

namespace autocomplete {

namespace detail {

// Works on words still being typed: an opening quote without its partner is accepted, so "my fi
// gives my fi, and a backslash at the very end is dropped unless single quotes hold it.
std::string unquote_word(const std::string& word) {
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        if (quote == 0 && (c == '\'' || c == '"')) {
            quote = c;
        } else if (quote != 0 && c == quote) {
            quote = 0;
        } else if (c == '\\' && quote != '\'' && i + 1 < word.size()) {
            out += word[++i];
        } else if (c == '\\' && quote != '\'') {
            // A backslash still waiting for its character.
        } else {
            out += c;
        }
    }
    return out;
}

std::string quote_word(const std::string& word) {
    std::string out;
    out.reserve(word.size());
    for (char c : word) {
        if (c == ' ' || (c >= '\t' && c <= '\r') || c == '\'' || c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Cuts the line at the cursor, which is first limited to the text's length. Pieces before the last
// bar go to prefix, the piece after it to context. Behind the cursor, the rest of the current word
// and one blank are dropped: "foo bar" there leaves the suffix "bar".
input parse_input(const std::string& text, std::uint64_t cursor) {
    input in;
    const std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(cursor, text.size()));
    const std::string before = text.substr(0, at);
    const std::string after = text.substr(at);
    const auto pieces = text::split(before, '|');
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) in.prefix += pieces[i] + "|";
    in.context = value(pieces.back());
    if (after.empty()) {
        in.suffix.clear();
    } else if (after.front() == ' ' || after.size() == 1) {
        in.suffix = after.substr(1);
    } else {
        const std::size_t separator = after.find_first_of(" \t", 1);
        in.suffix = separator == std::string::npos ? after.substr(1) : after.substr(separator + 1);
    }
    return in;
}

value get_match(const std::string& word, std::vector<std::string> candidates, bool names_mode) {
    std::size_t blanks = 0;
    while (blanks < word.size() && is_blank(word[blanks])) ++blanks;
    value m = autocomplete::match(word.substr(blanks), std::move(candidates), names_mode);
    if (!m.defined() || is_array(m)) return m;
    return value(std::string(blanks, ' ') + jsv::to_string(m.data()));
}

void get_match_object(input& in, const std::vector<std::string>& names,
                      const std::vector<std::shared_ptr<command_builder>>& commands) {
    const std::string whole = jsv::to_string(in.context.data());
    std::size_t n = 0;
    while (n < whole.size() && whole[n] == ' ') ++n;
    const std::string t = whole.substr(n);
    const std::string* found = nullptr;
    for (const auto& name : names) {
        if (text::trim(name).empty()) continue;
        // The name must be followed by a blank, so one still being typed does not count. The last
        // hit wins, and as the names arrive sorted it is the longest: "git remote" comes after
        // "git".
        if (t.size() > name.size() && t.starts_with(name) && t[name.size()] == ' ') found = &name;
    }
    if (found != nullptr) {
        const std::string key = text::trim(*found);
        std::shared_ptr<command_builder> command;
        for (const auto& c : commands) {
            if (c->name == key) {
                command = c;
                break;
            }
        }
        if (!command) {
            for (const auto& c : commands) {
                if (std::find(c->aliases.begin(), c->aliases.end(), key) != c->aliases.end()) command = c;
            }
        }
        if (command) {
            in.match = command;
            // For "  add fi", prefix grows by "  add" and context becomes " fi", its leading blank
            // included.
            in.prefix += std::string(n, ' ') + *found;
            in.context = value(t.substr(found->size()));
            return;
        }
    }
    for (const auto& c : commands) {
        if (c->catch_all) in.match = c;
    }
}

void parse_match_section(input& in) {
    auto pieces = split_words(jsv::to_string(in.context.data()));
    std::string word = pieces.back();
    pieces.pop_back();
    if (!pieces.empty()) {
        const std::string previous = text::trim(text::strip(pieces.back()));
        // The word may be the value of the option before it; get_match_data then asks that
        // option's completer.
        if (previous.starts_with('-')) in.option = pieces.back();
    }
    in.context = value(word);
    // The blank before the word goes back here: the context " --file sr" adds " --file " to prefix
    // and leaves "sr".
    in.prefix += text::join(pieces, " ") + " ";
}

// Candidates reach the continuation straight away or through a completer, which gets the word
// without its quoting. The completer is handed the continuation itself and so decides when it
// runs.
void get_match_data(const input& in, std::function<void(std::vector<std::string>)> continuation) {
    const std::string word = jsv::to_string(in.context.data());
    const command_builder& command = *in.match;
    if (text::trim(word).starts_with('-')) {
        std::vector<std::string> names;
        for (const auto& o : command.options) names.push_back(o.long_name.empty() ? o.short_name : o.long_name);
        return continuation(std::move(names));
    }
    const std::string typed = unquote_word(word);
    if (in.option) {
        const std::string o = text::trim(text::strip(*in.option));
        for (const auto& candidate : command.options) {
            if (candidate.long_name != o && candidate.short_name != o) continue;
            if (candidate.autocomplete) return candidate.autocomplete(typed, std::move(continuation));
            // A known option without a completer offers nothing. An option the command does not
            // know falls through to the command's own completer.
            return continuation({});
        }
    }
    if (command.autocomplete) return command.autocomplete(typed, std::move(continuation));
    continuation({});
}

std::vector<std::string> filter_data(const std::string& text, const std::vector<std::string>& candidates) {
    const std::string t = text::trim(text::split(text::trim(text), '/').back());
    const std::size_t k = std::max<std::size_t>(1, text::split(t, ' ').size());
    std::vector<std::string> kept;
    for (const auto& c : candidates) {
        if (!text::strip(c).starts_with(t)) continue;
        if (text::trim(c).find(' ') == std::string::npos) {
            kept.push_back(c);
            continue;
        }
        // A candidate of several words loses the first k, as many as were typed: with "remote"
        // typed, "remote add" is offered as "add".
        const auto words = text::split(c, ' ');
        kept.push_back(words.size() <= k ? std::string()
                                         : text::join(std::vector<std::string>(words.begin() + k, words.end()), " "));
    }
    return kept;
}

value assemble_input(const input& in) {
    if (is_array(in.context)) return in.context;
    return value(text::strip(in.prefix + jsv::to_string(in.context.data()) + in.suffix));
}

}  // namespace detail

value match(const std::string& word, std::vector<std::string> candidates, bool names_mode) {
    return as_value(match_candidates(word, std::move(candidates), names_mode));
}

void exec(const std::string& text, std::uint64_t cursor, const std::vector<std::shared_ptr<command_builder>>& commands,
          std::function<void(value, bool)> done) {
    detail::input in = detail::parse_input(text, cursor);
    std::vector<std::string> names;
    // The catch-all takes whatever no command matches: it has no name to offer.
    for (const auto& c : commands) {
        if (!c->catch_all) names.push_back(c->name);
    }
    for (const auto& c : commands) names.insert(names.end(), c->aliases.begin(), c->aliases.end());
    // get_match_object relies on this order to find the longest name.
    std::sort(names.begin(), names.end());

    const std::string word = jsv::to_string(in.context.data());
    value m = detail::get_match(word, names, true);
    if (m.defined()) {
        const std::string completed = is_array(m) ? std::string() : jsv::to_string(m.data());
        in.context = std::move(m);
        return done(detail::assemble_input(in), completed.ends_with('/'));
    }
    detail::get_match_object(in, names, commands);
    if (!in.match) return done(value(detail::filter_data(word, names)), false);
    detail::parse_match_section(in);
    // The lambda holds its own copy of in, and with it the shared pointer to the command, because
    // a completer may call it after exec has returned.
    detail::get_match_data(in, [in, done](std::vector<std::string> list) mutable {
        // The typed word is read as the arguments reader reads it, and what is put back is
        // written so that it reads back as one word.
        const std::string typed = detail::unquote_word(jsv::to_string(in.context.data()));
        match_outcome m = match_candidates(typed, list, false);
        if (m.found == match_outcome::kind::text) {
            // A control byte is never put into the line: completion stops before it.
            const std::size_t control = first_control(m.text);
            if (control != std::string::npos) {
                m.text.resize(control);
                m.space = false;
                // After the cut nothing is left to add, so the candidates are listed: with "a"
                // typed and a lone candidate of a, line feed, b, the cut text is "a" again.
                if (m.text.size() <= typed.size()) {
                    m.found = match_outcome::kind::list;
                    for (const auto& c : list) {
                        if (text::strip(c).starts_with(text::split(typed, '/').back())) m.items.push_back(c);
                    }
                }
            }
        }
        if (m.found == match_outcome::kind::none) return done(value(detail::filter_data(typed, list)), false);
        if (m.found == match_outcome::kind::list) {
            in.context = value(m.items);
            return done(detail::assemble_input(in), false);
        }
        // The ending blank is added after quoting; quoted, it would become part of the word.
        in.context = value(detail::quote_word(m.text) + (m.space ? " " : ""));
        done(detail::assemble_input(in), !m.space && m.text.ends_with('/'));
    });
}

// Returns entry names without the typed directory, the form match_candidates compares with the
// last part of a word. A directory that cannot be opened gives an empty list, and an error midway
// keeps the entries read so far.
std::vector<std::string> files(const std::string& text) {
    const std::size_t slash = text.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    std::filesystem::path listed = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
    if (dir.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        listed = std::filesystem::path(home != nullptr ? home : "") / dir.substr(2);
    }
    std::vector<std::string> entries;
    std::error_code error;
    std::filesystem::directory_iterator it(listed, error);
    if (error) return entries;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        std::string entry = it->path().filename().string();
        if (entry.starts_with('.') && !name.starts_with('.')) continue;
        std::error_code type_error;
        // The slash keeps match_candidates from adding a blank and lets the session see that a
        // directory was completed.
        if (it->is_directory(type_error)) entry += '/';
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace autocomplete


namespace utilities {

// Widths of 5, 3 and 4 need 12 + 6 = 18 columns for a single line; at width 14 the column is 7 and
// two items go in a row. A row holds at least one item, however narrow the window.
std::string prettify_array(const std::vector<std::string>& items, std::uint64_t width) {
    if (items.empty()) return {};
    std::uint64_t longest = 0;
    std::uint64_t total = 0;
    for (const auto& item : items) {
        const std::uint64_t w = text::width(item);
        longest = std::max(longest, w);
        total += w;
    }
    if (width >= total + 2 * items.size()) return text::join(items, "  ");
    const std::uint64_t column = longest + 2;
    const std::uint64_t per_row = std::max<std::uint64_t>(1, width / column);
    std::vector<std::string> rows;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i % per_row == 0) rows.emplace_back();
        rows.back() += text::pad(items[i], column, ' ');
    }
    return text::join(rows, "\n");
}

}  // namespace utilities

void session::get_autocomplete(const std::string& text, std::function<void(value error, value result)> callback) {
    // Held by the lambda below, so the session outlives a completer that answers late.
    auto self = shared_from_this();
    std::uint64_t cursor = 0;
    guarded([&] {
        if (ui.widget && ui.active) cursor = ui.widget->cursor();
    });
    std::vector<std::shared_ptr<command_builder>> commands;
    if (engine != nullptr) {
        // Copying the list under the lock lets exec and the completers run with the mutex free.
        std::lock_guard lock(engine->commands_mutex);
        commands = engine->commands;
    }
    autocomplete::exec(text, cursor, commands, [self, callback = std::move(callback)](value result, bool slash) {
        value outcome;
        self->guarded([&] {
            if (!result.defined()) {
                self->tab_presses = slash ? self->tab_presses + 1 : 0;
            } else if (is_array(result)) {
                ++self->tab_presses;
                // A list is passed on from the second press in a row. A completed directory counts
                // as the first, so once "src/" is filled in, a list on the next press is passed on
                // at once.
                if (self->tab_presses >= 2 && !result.as<variant::list>().empty()) outcome = result;
            } else {
                self->tab_presses = slash ? self->tab_presses + 1 : 0;
                outcome = result;
            }
        });
        if (callback) callback(value(), std::move(outcome));
    });
}

}  // namespace ze::console::repl
