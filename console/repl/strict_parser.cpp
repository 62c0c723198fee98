/*
 * Turns a typed line into words, and words into the arguments object of a command. split cuts the
 * line by shell-like quoting and hands back the finished words with an error text. parse walks
 * such words once, stores options through detail::add under the key from detail::key_of, and sets
 * the remaining words aside as positional; these are matched to the declared arguments only after
 * the walk, when it is known whether help was asked for. A rejection is returned as a text value
 * in place of the object, so callers must tell the two apart. Nothing is kept between calls.
 */
#include "console/repl/strict_parser.hpp"

namespace ze::console::repl::strict {

namespace {

// The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
// return. Bytes of non-ASCII text fall outside both tests, so they never split a word.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

value missing_value(const std::string& spelling) {
    return value("\n  Missing required value for option " + spelling + ". Showing Help:");
}

// Compares whole spellings, dashes included ("--out", "-o"), and the first match wins. The pointer
// leads into builder.options and holds only while that vector is unchanged; nullptr means
// undeclared.
const option* find_option(const command_builder& builder, const std::string& spelling) {
    for (const auto& o : builder.options) {
        if (o.short_name == spelling || o.long_name == spelling) return &o;
    }
    return nullptr;
}

}  // namespace

split_result split(std::string_view line) {
    split_result result;
    std::string word;
    // Kept apart from word.empty(), because '' begins a word without adding a character: that line
    // yields one empty word, a blank line none.
    bool in_word = false;
    const std::size_t n = line.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = line[i];
        if (is_space(c)) {
            if (in_word) result.words.push_back(std::move(word));
            // A moved-from string has an unspecified content, so it is cleared before the next
            // word grows in it.
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\\') {
            if (i + 1 == n) {
                result.error = "a \\ ends the line";
                return result;
            }
            word += line[++i];
        } else if (c == '\'') {
            // Nothing is special between single quotes, not even a backslash, so the next ' is the
            // closing one.
            const std::size_t close = line.find('\'', i + 1);
            if (close == std::string_view::npos) {
                result.error = "a ' is never closed";
                return result;
            }
            word.append(line.substr(i + 1, close - i - 1));
            // Left on the closing quote, which the loop's ++i steps over; text right behind it
            // continues the same word.
            i = close;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (; j < n && line[j] != '"'; ++j) {
                if (line[j] == '\\' && j + 1 < n &&
                    (line[j + 1] == '"' || line[j + 1] == '$' || line[j + 1] == '\\' || line[j + 1] == '`')) {
                    word += line[++j];
                } else {
                    word += line[j];
                }
            }
            if (j == n) {
                result.error = "a \" is never closed";
                return result;
            }
            i = j;
        } else {
            word += c;
        }
    }
    if (in_word) result.words.push_back(std::move(word));
    return result;
}

value parse(const std::vector<std::string>& words, const command_builder& builder) {
    value result = value::object_of({{"options", variant(variant::map{})}});
    // The words are handed over unread, dashes and all, with options left empty and no check for
    // missing or surplus arguments.
    if (builder.argv_mode) {
        result["argv"] = value(words);
        return result;
    }
    value_reference options = result["options"];
    const bool unknown_allowed = builder.allow_unknown_options;
    std::vector<std::string> positional;
    const std::size_t n = words.size();
    // An empty word counts as a value, but anything starting with "-" does not, so a negative
    // number after an optional-value option is left to be read as a word of its own.
    auto next_is_value = [&](std::size_t i) { return i + 1 < n && (words[i + 1].empty() || words[i + 1][0] != '-'); };
    // An option whose value may be left out: the value after "=", else the following word
    // unless it starts with "-", else true. Returns the number of words used.
    auto add_optional = [&](const std::string& key, const std::string* given, std::size_t i) {
        // A pointer and not a plain string, to tell "--color=" (an empty value) from "--color" (no
        // value given).
        if (given != nullptr) {
            detail::add(options, key, value(*given));
            return std::size_t{1};
        }
        if (next_is_value(i)) {
            detail::add(options, key, value(words[i + 1]));
            return std::size_t{2};
        }
        detail::add(options, key, value(true));
        return std::size_t{1};
    };

    std::size_t i = 0;
    while (i < n) {
        const std::string& w = words[i];
        if (w == "--") {
            positional.insert(positional.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
            break;
        }
        if (w.size() > 2 && w[0] == '-' && w[1] == '-') {
            const std::size_t e = w.find('=');
            const bool has_value = e != std::string::npos;
            // For "--out=x" e is 5, so the name is the 3 characters "out" and the value "x". Only
            // the first "=" splits: "--out=a=b" gives "a=b".
            const std::string name = w.substr(2, has_value ? e - 2 : std::string::npos);
            const std::string given = has_value ? w.substr(e + 1) : std::string();
            // Handled before the lookup, so a bare --help works on commands that don't declare it.
            if (!has_value && name == "help") {
                options["help"] = value(true);
                ++i;
                continue;
            }
            if (const option* o = find_option(builder, "--" + name)) {
                const std::string key = detail::key_of(*o);
                // A required value takes the following word whatever it looks like: "--out -y"
                // stores '-y'.
                if (o->required) {
                    if (has_value) {
                        detail::add(options, key, value(given));
                        ++i;
                    } else if (i + 1 < n) {
                        detail::add(options, key, value(words[i + 1]));
                        i += 2;
                    } else {
                        return missing_value("--" + name);
                    }
                } else if (o->optional) {
                    i += add_optional(key, has_value ? &given : nullptr, i);
                } else {
                    // A flag stores its polarity and "=false" the opposite, so --no-cache gives
                    // cache: false and --no-cache=false gives cache: true.
                    if (!has_value || given == "true") detail::add(options, key, value(o->polarity));
                    else if (given == "false") detail::add(options, key, value(!o->polarity));
                    else return value("\n  Option --" + name + " takes no value. Showing Help:");
                    ++i;
                }
                continue;
            }
            if (!unknown_allowed) return detail::invalid_option(name);
            // Stored under the name as typed, without key_of: an undeclared "--no-x" lands under
            // "no-x".
            i += add_optional(name, has_value ? &given : nullptr, i);
            continue;
        }
        if (w.size() >= 2 && w[0] == '-') {
            // Words such as "-5" and "-.5" are positional, not options.
            if (!is_letter(w[1])) {
                positional.push_back(w);
                ++i;
                continue;
            }
            std::size_t advance = 1;
            // Reads clustered letters left to right until one takes a value. In "-vp w" v is a
            // flag, then p is last and takes "w", so advance becomes 2.
            for (std::size_t j = 1; j < w.size(); ++j) {
                const char c = w[j];
                const bool last = j + 1 == w.size();
                if (const option* o = find_option(builder, std::string("-") + c)) {
                    const std::string key = detail::key_of(*o);
                    if (!o->required && !o->optional) {
                        detail::add(options, key, value(o->polarity));
                        continue;
                    }
                    if (!last) {
                        std::string rest = w.substr(j + 1);
                        // rest holds at least one character here, since this letter isn't the
                        // last. One "=" is dropped: "-p=file" gives 'file', "-p=" an empty string.
                        if (rest[0] == '=') rest.erase(0, 1);
                        detail::add(options, key, value(std::move(rest)));
                    } else if (o->required) {
                        if (i + 1 >= n) return missing_value(std::string("-") + c);
                        detail::add(options, key, value(words[i + 1]));
                        advance = 2;
                    } else if (next_is_value(i)) {
                        detail::add(options, key, value(words[i + 1]));
                        advance = 2;
                    } else {
                        detail::add(options, key, value(true));
                    }
                    break;
                }
                if (!unknown_allowed) return detail::invalid_option(std::string(1, c));
                if (last && next_is_value(i)) {
                    detail::add(options, std::string(1, c), value(words[i + 1]));
                    advance = 2;
                    break;
                }
                detail::add(options, std::string(1, c), value(true));
            }
            i += advance;
            continue;
        }
        positional.push_back(w);
        ++i;
    }

    // Help lifts the checks for missing and surplus arguments below; positional words that match
    // an argument are still stored.
    const bool help = ::ze::console::repl::detail::js::truthy(options.find("help").data());
    bool took_all = false;
    for (std::size_t k = 0; k < builder.expected_args.size(); ++k) {
        const arg_detail& argument = builder.expected_args[k];
        if (k < positional.size()) {
            if (argument.variadic) {
                result[argument.name] =
                    value(std::vector<std::string>(positional.begin() + static_cast<std::ptrdiff_t>(k), positional.end()));
                // Set only when words were left to take; with none the argument's key stays
                // absent, and there can be no surplus either.
                took_all = true;
            } else {
                result[argument.name] = value(positional[k]);
            }
        } else if (argument.required && !help) {
            return value("\n  Missing required argument. Showing Help:");
        }
    }
    if (!help && !took_all && positional.size() > builder.expected_args.size()) {
        return value("\n  Unexpected argument: '" + positional[builder.expected_args.size()] + "'. Showing Help:");
    }
    return result;
}

namespace detail {

void add(value_reference options, const std::string& key, value v) {
    value_reference place = options[key];
    const variant* old = place.data();
    // A first value is stored as it is, and a boolean on either side makes the last one win:
    // "--force --force=false" ends as false. Other repeats collect: 'a', then [ 'a', 'b' ], then
    // pushes onto that list.
    if (old == nullptr || std::holds_alternative<bool>(old->base()) || std::holds_alternative<bool>(v.data()->base())) {
        place = v;
    } else if (std::holds_alternative<variant::list>(old->base())) {
        place.push(v);
    } else {
        // The pair copies the old value before store replaces what old points at.
        variant::list pair{*old, *v.data()};
        place.store(variant(std::move(pair)));
    }
}

value invalid_option(const std::string& name) { return value("\n  Invalid option: '" + name + "'. Showing Help:"); }

std::string key_of(const option& o) {
    std::string key = o.long_name;
    // "--no-" has to be tested first, as such names start with "--" too.
    if (key.rfind("--no-", 0) == 0) key.erase(0, 5);
    else if (key.rfind("--", 0) == 0) key.erase(0, 2);
    if (!key.empty()) return key;
    key = o.short_name;
    if (!key.empty() && key[0] == '-') key.erase(0, 1);
    return key;
}

}  // namespace detail

}  // namespace ze::console::repl::strict
