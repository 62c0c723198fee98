/*
 * Turns a command line into an object of positional words and options in three passes, each taking
 * what the one before returns: normalize_pairs rewrites pairs as double-quoted words, tokenize
 * cuts the line at blanks and quotes, and parse reads the words. Options go through set_arg, which
 * turns numeric texts into doubles, splits dotted keys and ends in store_at, where a repeated key
 * is replaced or gathered into an array. Positional words are pushed onto "_" directly.
 */
#include "console/repl/line_parser.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

#include "console/repl/text.hpp"

namespace ze::console::repl {

namespace {

// The range runs from tab to carriage return, 9 to 13. Bytes above 127 are never blanks, whether
// char is signed or not.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_byte(char c) { return is_letter(c) || is_digit(c) || c == '_'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The next position at or after a start where a predicate holds, remembered so that a
// scan that starts again inside a range already scanned costs nothing: every search of
// normalize_pairs starts at or after the previous one, which keeps the pass linear.
template <class Predicate>
class next_finder {
public:
    explicit next_finder(Predicate match) : match_(match) {}

    std::size_t find(std::string_view text, std::size_t start) {
        // No match lies between from_ and at_, so for a start in that range the first match is
        // still at_. In "ab 'c" a search for the quote from 0 gives 3; one from 2 returns 3
        // without a scan, and one from 4 scans again.
        if (valid_ && start >= from_ && start <= at_) return at_;
        from_ = start;
        at_ = start;
        while (at_ < text.size() && !match_(text[at_])) ++at_;
        valid_ = true;
        return at_;  // text.size() when there is none
    }

private:
    Predicate match_;
    // Without this, a first search from 0 would take the zeros below for a remembered result.
    bool valid_ = false;
    std::size_t from_ = 0;
    std::size_t at_ = 0;
};

template <class Predicate>
next_finder(Predicate) -> next_finder<Predicate>;

}  // namespace

namespace detail {

std::string normalize_pairs(std::string line) {
    const std::string_view text(line);
    const std::size_t n = text.size();
    std::string out;
    out.reserve(n + n / 4);

    auto single_quote = next_finder([](char c) { return c == '\''; });
    auto double_quote = next_finder([](char c) { return c == '"'; });
    auto line_feed = next_finder([](char c) { return c == '\n'; });
    auto white_space = next_finder(is_space);
    auto next_quote = [&](char quote, std::size_t start) {
        return quote == '\'' ? single_quote.find(text, start) : double_quote.find(text, start);
    };
    // The end of the run of word bytes that contains position i (i is never behind it).
    std::size_t word_run_end = 0;
    auto word_run_from = [&](std::size_t start) {
        // A start inside the run already measured keeps its end, so a long word is scanned once
        // although try_pair asks at each of its bytes. A start on any other byte returns itself,
        // which the caller reads as an empty key.
        if (start >= word_run_end || !is_word_byte(text[start])) {
            word_run_end = start;
            while (word_run_end < n && is_word_byte(text[word_run_end])) ++word_run_end;
        }
        return word_run_end;
    };
    // The last quote byte q in (low, high), for the value of a quoted pair; the same end
    // is asked about again with a higher low bound only.
    std::size_t last_high = std::string_view::npos;
    char last_quote = 0;
    std::size_t last_found = 0;
    auto last_quote_before = [&](char q, std::size_t low, std::size_t high) -> std::size_t {
        if (high != last_high || q != last_quote) {
            last_high = high;
            last_quote = q;
            last_found = std::string_view::npos;
            for (std::size_t r = high; r-- > low + 1;) {
                if (text[r] == q) {
                    last_found = r;
                    break;
                }
            }
        }
        // A remembered quote at or before the new low means there is none, as it was the last one
        // before high.
        return last_found != std::string_view::npos && last_found > low ? last_found : std::string_view::npos;
    };

    // The double quotes make tokenize keep the pair as one word; the single quotes stay in that
    // word, so x=1 reaches parse as x='1'.
    auto emit_pair = [&](std::string_view key, std::string_view value) {
        out += '"';
        out.append(key);
        out += "='";
        out.append(value);
        out += "'\"";
    };

    // A pair at i, quoted with q (0: bare); on success appends it and moves i past it.
    auto try_pair = [&](std::size_t& i, char q) {
        std::size_t key_start = i;
        if (q != 0) {
            if (text[i] != q) return false;
            key_start = i + 1;
            if (key_start >= n) return false;
        }
        const std::size_t key_end = word_run_from(key_start);
        if (key_end == key_start || key_end >= n || text[key_end] != '=' || key_end + 1 >= n) return false;
        const std::string_view key = text.substr(key_start, key_end - key_start);
        const std::size_t v = key_end + 1;
        if (text[v] == '\'' || text[v] == '"') {
            const std::size_t close = next_quote(text[v], v + 1);
            const std::size_t feed = line_feed.find(text, v + 1);
            // The closing quote must come before any line feed, and inside an outer quote that
            // quote must follow at once. find gives n when nothing matches, so a line without a
            // feed passes. If the test fails, the value is read as a bare one below.
            if (close < n && feed > close && (q == 0 || (close + 1 < n && text[close + 1] == q))) {
                emit_pair(key, text.substr(v + 1, close - v - 1));
                i = close + 1 + (q != 0 ? 1 : 0);
                return true;
            }
        }
        const std::size_t e = white_space.find(text, v);
        if (q == 0) {
            // A blank right after the equals sign: k= v stays as it is.
            if (e == v) return false;
            emit_pair(key, text.substr(v, e - v));
            i = e;
            return true;
        }
        // In "name=value" the value starts at 6 and the blank search ends at 12; the last quote
        // before that is at 11, which leaves value. Taking the last quote lets the value hold the
        // same quote inside.
        const std::size_t r = last_quote_before(q, v, e);
        if (r == std::string_view::npos) return false;
        emit_pair(key, text.substr(v, r - v));
        i = r + 1;
        return true;
    };

    std::size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '-' && (i == 0 || is_space(text[i - 1]))) {
            std::size_t j = i;
            while (j < n && text[j] == '-') ++j;
            while (j < n && !is_space(text[j]) && text[j] != '=' && text[j] != '\'' && text[j] != '"') ++j;
            if (j + 1 < n && text[j] == '=' && (text[j + 1] == '\'' || text[j + 1] == '"')) {
                const std::size_t close = next_quote(text[j + 1], j + 2);
                if (close < n) {
                    out += '"';
                    // Keeps the option up to the equals sign and drops the inner quotes: --msg='hi
                    // there' becomes "--msg=hi there".
                    out.append(text.substr(i, j + 1 - i));
                    out.append(text.substr(j + 2, close - j - 2));
                    out += '"';
                    i = close + 1;
                    continue;
                }
            }
            // Any other option is copied up to the next blank, so that --a=b is not taken for a
            // pair. The word starts with a dash, so e is past i and the loop moves on.
            const std::size_t e = white_space.find(text, i);
            out.append(text.substr(i, e - i));
            i = e;
            continue;
        }
        // A failed try_pair leaves i alone, so the bare form can be tried at the same place before
        // one byte is copied.
        if ((c == '\'' || c == '"') && try_pair(i, c)) continue;
        if (try_pair(i, 0)) continue;
        out += c;
        ++i;
    }
    return out;
}

}  // namespace detail

namespace line_parser {

namespace {

double number_value(std::string_view word) {
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        unsigned long long n = 0;
        constexpr auto top = std::numeric_limits<unsigned long long>::max();
        for (char c : word.substr(2)) {
            // Setting bit 0x20 turns a capital into its small letter: F gives 102 - 97 + 10 = 15.
            // The callers have checked the digits with is_number.
            const unsigned digit = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
            // Stops at the largest value instead of wrapping, and stays there. Twenty F digits
            // give 2^64 - 1, which as a double rounds to 18446744073709551616.
            n = n > (top - digit) / 16 ? top : n * 16 + digit;
        }
        return static_cast<double>(n);
    }
    const std::string copy(word);
    return std::strtod(copy.c_str(), nullptr);
}

// A text becomes a double when it reads as a number.
value typed(std::string word) {
    if (is_number(word)) return value(variant(number_value(word)));
    return value(std::move(word));
}

// -?\d+(\.\d*)?(e-?\d+)?$ matches somewhere in the text: it ends in a digit, or in a digit and ".".
bool ends_in_number(std::string_view text) {
    if (text.empty()) return false;
    if (is_digit(text.back())) return true;
    return text.size() >= 2 && text.back() == '.' && is_digit(text[text.size() - 2]);
}

// True for -x, -1 and --y, but not for - or ---y, which a short option may therefore take as its
// value.
bool looks_like_option(std::string_view word) {
    return word.size() >= 2 && word[0] == '-' && (word[1] != '-' || (word.size() >= 3 && word[2] != '-'));
}

// Stores v at the parts from index on, through nested objects made on the way; a part on
// the way that holds something other than an object drops v.
void store_at(variant::map& root, std::span<const std::string> parts, std::size_t index, value v,
              const detail::flags& f) {
    variant::map* object = &root;
    for (; index + 1 < parts.size(); ++index) {
        // try_emplace leaves an existing member as it is, so --a.b=1 and --a.c=2 meet in one
        // object a.
        auto it = object->try_emplace(parts[index], variant::map{}).first;
        object = std::get_if<variant::map>(&it->second.base());
        if (object == nullptr) return;  // the member holds something else: the value is dropped
    }
    const std::string& last = parts[index];
    variant* stored = v.data();
    auto it = object->find(last);
    // A new key is stored; a declared flag or a stored boolean is replaced, so --v --v stays true.
    // Otherwise values gather: 1, then [1, 2], then [1, 2, 3].
    if (it == object->end() || f.boolean_names.count(last) != 0 || std::holds_alternative<bool>(it->second.base())) {
        object->insert_or_assign(last, std::move(*stored));
    } else if (auto* list = std::get_if<variant::list>(&it->second.base())) {
        list->push_back(std::move(*stored));
    } else {
        variant::list pair;
        pair.push_back(std::move(it->second));
        pair.push_back(std::move(*stored));
        it->second = std::move(pair);
    }
}

}  // namespace

std::vector<std::string> tokenize(std::string_view line) {
    std::vector<std::string> words;
    const std::size_t n = line.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = line[i];
        if (is_space(c)) {
            ++i;
            continue;
        }
        if (c == '"' || c == '\'' || c == '`') {
            const std::size_t close = line.find(c, i + 1);
            if (close != std::string_view::npos) {
                words.emplace_back(line.substr(i + 1, close - i - 1));
                i = close + 1;
                continue;
            }
            if (c == '"') {
                ++i;
                continue;
            }
            // An unclosed single quote or backtick is part of a plain word.
        }
        // Starts one past i, so that an unclosed quote is taken as the first byte and the loop
        // moves on. Besides a blank, only a double quote ends a plain word: it's is one word,
        // while x="1 2" gives x= and 1 2.
        std::size_t end = i + 1;
        while (end < n && !is_space(line[end]) && line[end] != '"') ++end;
        words.emplace_back(line.substr(i, end - i));
        i = end;
    }
    return words;
}

bool is_number(std::string_view w) {
    if (w.empty()) return false;
    if (w.size() >= 3 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
        for (char c : w.substr(2)) {
            if (!is_hex_digit(c)) return false;
        }
        return true;
    }
    std::size_t i = 0;
    if (w[i] == '+' || w[i] == '-') ++i;
    std::size_t digits = 0;
    while (i < w.size() && is_digit(w[i])) ++i, ++digits;
    if (i < w.size() && w[i] == '.') {
        ++i;
        while (i < w.size() && is_digit(w[i])) ++i, ++digits;
    }
    // Digits on both sides of the point count together: 5. and .5 pass, a lone point or sign does
    // not.
    if (digits == 0) return false;
    if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
        ++i;
        if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
        std::size_t exponent = 0;
        while (i < w.size() && is_digit(w[i])) ++i, ++exponent;
        if (exponent == 0) return false;
    }
    return i == w.size();
}

// Sets the declared flags to false, cuts off the words after the first --, then reads the rest
// from the left. An option may use the word after it, so i moves by one or two.
value parse(const std::vector<std::string>& all_words, const options& opts) {
    detail::flags f;
    for (const auto& name : opts.boolean_names) {
        if (!name.empty()) f.boolean_names.insert(name);
    }
    for (const auto& name : opts.string_names) {
        if (!name.empty()) f.string_names.insert(name);
    }
    const bool positional_text = f.string_names.count("_") != 0;

    value result = value::object_of({{"_", variant(variant::list{})}});
    for (const auto& name : f.boolean_names) detail::set_arg(result, name, value(false), f);

    std::size_t n = all_words.size();
    std::size_t tail = n;
    for (std::size_t i = 0; i < all_words.size(); ++i) {
        if (all_words[i] == "--") {
            n = i;
            tail = i + 1;
            break;
        }
    }
    const auto& words = all_words;
    auto bare = [&](const std::string& key) { return f.string_names.count(key) ? value("") : value(true); };
    auto is_boolean = [&](const std::string& key) { return f.boolean_names.count(key) != 0; };
    // An option that may take the following word x: as its text, as a boolean, or not at
    // all (then it stands alone). Returns the number of words used.
    auto store_following = [&](const std::string& key, const std::string* x, bool as_text, bool as_boolean) {
        // Text wins over boolean: --b true with an undeclared b stores the text true. x may be
        // null only when both choices are false.
        if (as_text) {
            detail::set_arg(result, key, value(*x), f);
            return std::size_t{2};
        }
        if (as_boolean) {
            detail::set_arg(result, key, value(*x == "true"), f);
            return std::size_t{2};
        }
        detail::set_arg(result, key, bare(key), f);
        return std::size_t{1};
    };

    std::size_t i = 0;
    while (i < n) {
        const std::string& w = words[i];
        if (w.size() > 2 && w[0] == '-' && w[1] == '-') {
            // The search starts at 3, after at least one byte of key, so --=x has no equals sign
            // here and becomes the key =x.
            const std::size_t eq = w.find('=', 3);
            if (eq != std::string::npos) {
                const std::string key = w.substr(2, eq - 2);
                std::string text = w.substr(eq + 1);
                if (is_boolean(key)) detail::set_arg(result, key, value(text != "false"), f);
                else detail::set_arg(result, key, value(std::move(text)), f);
                ++i;
            } else if (w.size() > 5 && w.compare(0, 5, "--no-") == 0) {
                detail::set_arg(result, w.substr(5), value(false), f);
                ++i;
            } else {
                const std::string key = w.substr(2);
                const std::string* x = i + 1 < n ? &words[i + 1] : nullptr;
                // The next word is taken as text if it is empty or does not start with a dash. A
                // flag, or any option under all_booleans, takes only true or false and leaves
                // another word to be read by itself.
                i += store_following(key, x,
                                     x && (x->empty() || (*x)[0] != '-') && !is_boolean(key) && !opts.all_booleans,
                                     x && (*x == "true" || *x == "false"));
            }
            continue;
        }
        if (w.size() >= 2 && w[0] == '-' && w[1] != '-') {
            // A cluster of short options: each byte a key of its own, until one takes the rest
            // of the word as its value; the last byte may take the following word.
            const std::size_t last = w.size() - 1;
            // Found once for the whole word: a search at each letter would make a long cluster
            // quadratic.
            const std::size_t last_equals = w.rfind('=');
            bool stopped = false;
            for (std::size_t j = 1; j < last; ++j) {
                const std::string key(1, w[j]);
                const char c = w[j];
                const std::string_view next = std::string_view(w).substr(j + 1);
                if (next == "-") {
                    detail::set_arg(result, key, value("-"), f);
                    continue;
                }
                // -a=b=c gives a the text b, between the first two equals signs; with one sign the
                // count is huge and substr stops at the end. This comes before the number case,
                // which would store =5 for -k=5.
                if (is_letter(c) && last_equals != std::string::npos && last_equals > j) {
                    const std::size_t first = next.find('=');
                    const std::size_t second = next.find('=', first + 1);
                    detail::set_arg(result, key, value(std::string(next.substr(first + 1, second - first - 1))), f);
                    stopped = true;
                    break;
                }
                // -k5 gives k the text 5, which set_arg makes a number, and -ab5 gives a the text
                // b5.
                if (is_letter(c) && ends_in_number(next)) {
                    detail::set_arg(result, key, value(std::string(next)), f);
                    stopped = true;
                    break;
                }
                // A byte such as a point starts a value: in -1.5 the key 1 gets .5, stored as 0.5.
                if (j + 1 < last && !is_word_byte(w[j + 1])) {
                    detail::set_arg(result, key, value(std::string(next)), f);
                    stopped = true;
                    break;
                }
                detail::set_arg(result, key, bare(key), f);
            }
            if (stopped || w[last] == '-') {
                ++i;
                continue;
            }
            const std::string key(1, w[last]);
            // An empty word is not taken here, unlike after a long option; it is read as a
            // positional word next.
            const std::string* x = i + 1 < n && !words[i + 1].empty() ? &words[i + 1] : nullptr;
            // The boolean test looks for true or false anywhere in the word, but only the exact
            // word true is stored as true: after -x, the word -true is used up and gives false.
            i += store_following(key, x, x && !looks_like_option(*x) && !is_boolean(key),
                                 x && (x->find("true") != std::string::npos || x->find("false") != std::string::npos));
            continue;
        }
        result["_"].push(positional_text ? value(w) : typed(w));
        ++i;
    }
    // Words after -- stay texts, even numeric ones.
    for (std::size_t t = tail; t < all_words.size(); ++t) result["_"].push(value(all_words[t]));
    return result;
}

namespace detail {

void set_arg(value& target, const std::string& key, value v, const flags& f) {
    if (f.string_names.count(key) == 0) {
        if (const auto* text = std::get_if<std::string>(&v.data()->base()); text != nullptr && is_number(*text)) {
            v = value(variant(number_value(*text)));
        }
    }
    if (key.find('.') == std::string::npos) {
        (void)target[key];  // makes an undefined target an object, and fails for any other kind
        store_at(target.as<variant::map>(), std::span(&key, 1), 0, std::move(v), f);
        return;
    }
    std::vector<std::string> parts = text::split(key, '.');
    // With a single part, set_key stores the value under the full key.
    if (parts.size() > max_key_parts) parts = {key};
    set_key(target, parts, 0, std::move(v), f);
}

void set_key(value& target, const std::vector<std::string>& parts, std::size_t index, value v, const flags& f) {
    value_reference whole = target[parts[index]];
    (void)whole;  // makes an undefined target an object, and fails for any other kind
    store_at(target.as<variant::map>(), parts, index, std::move(v), f);
}

// Unlike the overload above, a target that holds another kind drops v instead of failing.
void set_key(value_reference target, const std::vector<std::string>& parts, std::size_t index, value v,
             const flags& f) {
    if (!target.defined()) target.store(variant::map{});
    auto* object = std::get_if<variant::map>(&target.data()->base());
    if (object != nullptr) store_at(*object, parts, index, std::move(v), f);
}

}  // namespace detail

}  // namespace line_parser

}  // namespace ze::console::repl
