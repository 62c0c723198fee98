/*
 * Takes a checkout's commit and origin straight from .git/HEAD and .git/config. The read method
 * tests the directory's shape first, then HEAD, then the configuration, and leaves at the first
 * thing that does not fit. plain_origin does the parsing on text alone and touches no file. Doubt
 * ends in an empty optional, so an empty result means undecided, not that the checkout is broken.
 */
#include "ze/pm/fetch/checkout_files.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

#include "ze/pm/git/git_remote.hpp"

namespace ze::pm {

namespace {

namespace fs = std::filesystem;

std::string_view trimmed(std::string_view text) {
    // '\r' counts as blank so that a CRLF line reads like an LF one.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::string lower(std::string_view text) {
    std::string result(text);
    // std::tolower is undefined for negative values, so bytes pass as unsigned char.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool name_like(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isalnum(c) != 0 || c == '-' || c == '.';
           });
}

// A small file read whole; nothing when it is missing, not regular or large.
std::optional<std::string> small_file(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    // symlink_status does not follow links, so a linked HEAD or config is refused. Testing the
    // type before opening also keeps a FIFO from blocking the open.
    if (error || !fs::is_regular_file(status) || fs::file_size(path, error) > 65536 || error) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> checkout_files::plain_origin(std::string_view config) {
    std::string section;     // lower case, with the subsection after a space as written
    std::optional<std::string> origin;
    while (!config.empty()) {
        const auto end = std::min(config.find('\n'), config.size());
        const std::string_view line = trimmed(config.substr(0, end));
        // The last line may lack its line feed: for "b", end is 1 and min(2, 1) drops one byte,
        // where end + 1 would pass the view's end.
        config.remove_prefix(std::min(end + 1, config.size()));
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            // A lone "[" fails here too, so size - 2 below cannot wrap.
            if (line.back() != ']') return std::nullopt;
            const std::string_view inside = line.substr(1, line.size() - 2);
            const auto space = inside.find(' ');
            const std::string_view name = inside.substr(0, space);
            if (!name_like(name) || name.find('.') != std::string_view::npos) return std::nullopt;
            // Section names ignore case, subsections keep it: [Remote "origin"] becomes "remote
            // origin", while [remote "Origin"] becomes "remote Origin" and does not match below.
            section = lower(name);
            if (space != std::string_view::npos) {
                const std::string_view quoted = inside.substr(space + 1);
                if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
                const std::string_view sub = quoted.substr(1, quoted.size() - 2);
                if (sub.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
                section.push_back(' ');
                section.append(sub);
            }
            if (section == "include" || section.starts_with("includeif") || section == "extensions") {
                return std::nullopt;
            }
            continue;
        }
        if (section.empty()) return std::nullopt;
        const auto equals = line.find('=');
        const std::string_view key_text = trimmed(line.substr(0, equals));
        // name_like refuses empty text first, which makes front() valid.
        if (!name_like(key_text) || !std::isalpha(static_cast<unsigned char>(key_text.front())) ||
            key_text.find('.') != std::string_view::npos) {
            return std::nullopt;
        }
        const std::string key = lower(key_text);
        const std::string_view value = equals == std::string_view::npos ? "" : trimmed(line.substr(equals + 1));
        // A trailing backslash would join the next line to this value, which a line-by-line
        // reading would miss.
        if (value.find_first_of("\"\\#;") != std::string_view::npos) return std::nullopt;
        // To git, "bare" without "=" means true; here its value is empty, differs from "false" and
        // is refused.
        if (section == "core" && (key == "worktree" || (key == "bare" && lower(value) != "false"))) {
            return std::nullopt;
        }
        if (section == "remote origin" && key == "url") {
            if (origin || equals == std::string_view::npos) return std::nullopt;
            origin = std::string(value);
        }
    }
    // Reached only at the end of the text, since a later section can still refuse an origin
    // already found.
    return origin;
}

std::optional<checkout_files> checkout_files::read(const fs::path& checkout) {
    const fs::path git = checkout / ".git";
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(git, error)) || !fs::is_directory(git / "objects", error) ||
        !fs::is_directory(git / "refs", error)) {
        return std::nullopt;
    }
    const auto head = small_file(git / "HEAD");
    if (!head || !head->ends_with('\n')) return std::nullopt;
    const std::string id = head->substr(0, head->size() - 1);
    // On a branch HEAD holds "ref: ...", which is no object id.
    if (!web::git_remote::is_object_id(id)) return std::nullopt;
    const auto config = small_file(git / "config");
    if (!config) return std::nullopt;
    auto origin = plain_origin(*config);
    if (!origin) return std::nullopt;
    return checkout_files{id, std::move(*origin)};
}

}  // namespace ze::pm
