/*
 * Parses the words after a command's name into a context. Option defaults go in first; then one
 * pass over the words stores option values at once and sets positional words aside. Those are
 * handed to the arguments from left to right, surplus words go to ctx.extra or raise an error, and
 * options not given on the line are last looked up in the environment and checked for being
 * required. Each step relies on the marks the earlier ones left in the context.
 */
#include "console/cli/parse_arguments.hpp"

#include <cstdlib>

#include "console/cli/usage_error.hpp"

namespace ze::console::cli::detail {

namespace {

using option_list = std::vector<std::unique_ptr<option_base>>;

// The match is exact, without abbreviations, and the earliest declared option wins when two share
// a name.
const option_base* find_long(const option_list& options, std::string_view name) {
    for (const auto& opt : options) {
        if (opt->long_name() == name) return opt.get();
    }
    return nullptr;
}

// Only one-character short names can be written in a short option word.
const option_base* find_short(const option_list& options, char c) {
    for (const auto& opt : options) {
        const auto& s = opt->short_name();
        if (s.size() == 1 && s[0] == c) return opt.get();
    }
    return nullptr;
}

void count_once(const option_base& opt, context& ctx) {
    const auto& name = opt.long_name();
    // The stored default of 0 makes the first occurrence count as 1.
    int count = ctx.has(name) ? ctx.get<int>(name) + 1 : 1;
    opt.store_count(ctx, count);
}

void store_value(const option_base& opt, context& ctx, std::string_view value) {
    if (opt.is_multiple()) {
        opt.append_one(ctx, value);
    } else {
        opt.store_one(ctx, value);
    }
}

}  // namespace

void parse_arguments(const std::vector<std::string>& words, const option_list& options,
                     const std::vector<std::unique_ptr<argument_base>>& arguments, context& ctx, bool allow_extra) {
    // Defaults must come before the words: lists grow from their default and counts from 0.
    for (const auto& opt : options) opt->store_default(ctx);

    std::vector<std::string> positional;
    bool options_ended = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (options_ended) {
            positional.push_back(word);
            continue;
        }
        // Only the first "--" in option position is dropped. One taken as an option's value, as in
        // "-n --", never gets here, and later ones are positional.
        if (word == "--") {
            options_ended = true;
            continue;
        }
        // A lone "-" and an empty word are positional; this also ensures that word[1] exists
        // below.
        if (word.size() < 2 || word[0] != '-') {
            positional.push_back(word);
            continue;
        }

        if (word[1] == '-') {
            std::string_view body = std::string_view(word).substr(2);
            auto eq = body.find('=');
            // Without "=", eq is npos and the name is the whole body. Only the first "=" splits,
            // so "--name=a=b" gives "a=b".
            std::string_view name = body.substr(0, eq);
            const option_base* opt = find_long(options, name);
            if (opt == nullptr) throw usage_error("No such option: --" + std::string(name));
            // Flags and counts are handled before "=" is looked at, so "--all=no" still sets the
            // flag.
            if (opt->is_flag()) {
                opt->store_flag(ctx);
            } else if (opt->is_counting()) {
                count_once(*opt, ctx);
            } else if (eq != std::string_view::npos) {
                store_value(*opt, ctx, body.substr(eq + 1));
            } else if (i + 1 < words.size()) {
                // The next word is taken whatever it looks like, so "--name --all" stores "--all",
                // and "-5" can be a value.
                store_value(*opt, ctx, words[++i]);
            } else {
                throw usage_error("Option '--" + std::string(name) + "' requires an argument.");
            }
            continue;
        }

        std::string_view cluster = std::string_view(word).substr(1);
        const option_base* first = find_short(options, cluster[0]);
        if (first == nullptr) throw usage_error(std::string("No such option: -") + cluster[0]);
        if (!first->is_flag() && !first->is_counting()) {
            if (cluster.size() > 1) {
                // The rest of the word is the value as it stands: "-nvalue=1" stores "value=1",
                // and "-n=1" would store "=1".
                store_value(*first, ctx, cluster.substr(1));
            } else if (i + 1 < words.size()) {
                store_value(*first, ctx, words[++i]);
            } else {
                throw usage_error(std::string("Option '-") + cluster[0] + "' requires an argument.");
            }
            continue;
        }
        // The loop starts again at the first letter, which was looked up but not yet stored.
        // "-vav" adds two to the count and sets the flag a.
        for (char c : cluster) {
            const option_base* opt = find_short(options, c);
            // A value-taking option can only stand first in a cluster.
            if (opt == nullptr || (!opt->is_flag() && !opt->is_counting())) {
                throw usage_error(std::string("No such option: -") + c);
            }
            if (opt->is_counting()) {
                count_once(*opt, ctx);
            } else {
                opt->store_flag(ctx);
            }
        }
    }

    std::size_t cursor = 0;
    for (std::size_t a = 0; a < arguments.size(); ++a) {
        const argument_base& arg = *arguments[a];
        bool last = a + 1 == arguments.size();
        // Only the last argument can take several words; a variadic one further forward gets a
        // single word below.
        if (last && arg.is_variadic()) {
            std::vector<std::string> rest(positional.begin() + static_cast<std::ptrdiff_t>(cursor), positional.end());
            cursor = positional.size();
            if (!rest.empty()) {
                arg.store_many(ctx, rest);
            } else if (arg.is_required()) {
                throw usage_error("Missing argument '" + arg.name() + "'.");
            } else {
                arg.store_default(ctx);
            }
        } else if (cursor < positional.size()) {
            // Words fill arguments strictly in order, so an optional argument takes a word even if
            // a later required one then goes without.
            arg.store_one(ctx, positional[cursor++]);
        } else if (arg.is_required()) {
            throw usage_error("Missing argument '" + arg.name() + "'.");
        } else {
            arg.store_default(ctx);
        }
    }

    if (cursor < positional.size()) {
        if (!allow_extra) throw usage_error("Got unexpected extra argument (" + positional[cursor] + ")");
        ctx.extra.insert(ctx.extra.end(), positional.begin() + static_cast<std::ptrdiff_t>(cursor), positional.end());
    }

    for (const auto& opt : options) {
        // Flags and counts are not read from the environment, and marking them required has no
        // effect.
        if (opt->is_flag() || opt->is_counting()) continue;
        const auto& name = opt->long_name();
        if (ctx.was_provided(name)) continue;
        if (!opt->env_var().empty()) {
            const char* value = std::getenv(opt->env_var().c_str());
            // An empty variable counts as unset.
            if (value != nullptr && *value != '\0') {
                opt->store_from_env(ctx, value);
                continue;
            }
        }
        // A default satisfies a required option. A multiple option has at least an empty list
        // here, so it is not reported as missing.
        if (ctx.has(name)) continue;
        if (opt->is_required()) throw usage_error("Missing option '--" + name + "'.");
    }
}

}  // namespace ze::console::cli::detail
