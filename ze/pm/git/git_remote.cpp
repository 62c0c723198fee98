#include "ze/pm/git/git_remote.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "core/serialization/base64.hpp"
#include "core/text/printable.hpp"
#include "networking/protocol/http/url_parts.hpp"
#include "ze/pm/git/pkt_reader.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm::web {

namespace {

constexpr std::string_view discovery_suffix = "/info/refs?service=git-upload-pack";

struct packet {
    std::int32_t kind;
    std::string payload;
};

std::vector<packet> packets_of(std::string_view body) {
    std::vector<packet> packets;
    pkt_reader reader([&](std::int32_t kind, std::string_view payload) {
        packets.push_back({kind, std::string(payload)});
    });
    reader.feed(body);
    return packets;
}

bool kept_name(std::string_view name) {
    return name == "HEAD" || name.starts_with("refs/heads/") || name.starts_with("refs/tags/");
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

std::string basic(std::string_view credentials) {
    return "Basic " + core::serialization::base64_encode(std::as_bytes(std::span(credentials.data(), credentials.size())));
}

[[noreturn]] void malformed(const std::string& url, std::string_view line) {
    throw runtime_exception("{} advertised a malformed ref: {}", url, core::text::printable(line));
}

}  // namespace

bool git_remote::is_object_id(std::string_view text) {
    return (text.size() == 40 || text.size() == 64) &&
           std::all_of(text.begin(), text.end(), [](char c) { return hex_value(c) >= 0; });
}

bool well_formed(const git_ref& ref) {
    const auto plain = [](std::string_view text) {
        return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
        });
    };
    return git_remote::is_object_id(ref.oid) && plain(ref.name) && (ref.target.empty() || plain(ref.target));
}

bool git_remote::speaks(std::string_view address) {
    const auto separator = address.find("://");
    if (separator == std::string_view::npos || separator == 0) return false;
    std::string scheme(address.substr(0, separator));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme == "http" || scheme == "https";
}

std::string git_remote::trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string git_remote::without_userinfo(std::string address) {
    // Messages show the address as every message does. One that is no address at all
    // ("http://alice:pw/x@host", "http://a b@host/r") gives no credentials and comes back
    // as it is, for the web client to refuse: nothing cut out of it makes it one.
    namespace http = networking::protocol::http::detail;
    url = http::without_userinfo(address);
    if (const auto parts = http::parse_url(address); !parts.ok || parts.scheme.empty()) return address;
    const auto found = http::find_userinfo(address);
    if (!found) return address;
    const std::string bare = address.substr(0, found->begin) + address.substr(found->end + 1);
    const std::string_view written = std::string_view(address).substr(found->begin, found->end - found->begin);
    userinfo = percent_decoded(written);
    if (written.find(':') != std::string_view::npos) {
        authorization = basic(userinfo);
    } else {
        // A user name alone: as git does, the credential helpers are asked for its password.
        username = userinfo;
    }
    return bare;
}

std::vector<git_ref> git_remote::refs() {
    request discovery;
    discovery.method = "GET";
    discovery.url = base + std::string(discovery_suffix);
    discovery.headers = {{"git-protocol", "version=2"}};
    const auto answer = send(std::move(discovery), false);
    if (answer.status == 404) throw runtime_exception("{} is not a git repository (404)", url);
    failed(answer);
    if (answer.head.field("content-type").value_or("") != "application/x-git-upload-pack-advertisement") {
        throw runtime_exception("{} doesn't speak git's smart HTTP protocol, which pelk needs to fetch it", url);
    }
    if (answer.url.size() >= discovery_suffix.size() &&
        std::string_view(answer.url).substr(answer.url.size() - discovery_suffix.size()) == discovery_suffix) {
        service_url = answer.url.substr(0, answer.url.size() - discovery_suffix.size());
    }

    const auto packets = packets_of(answer.body);
    std::size_t next = 0;
    if (!packets.empty() && packets[0].payload.starts_with("# service=")) next = 2;
    if (next >= packets.size()) {
        protocol = 0;
        return {};
    }
    if (packets[next].kind == pkt_reader::data && trimmed(packets[next].payload) == "version 2") {
        protocol = 2;
        for (++next; next < packets.size() && packets[next].kind == pkt_reader::data; ++next) {
            capabilities.insert(trimmed(packets[next].payload));
        }
        return listed();
    }

    protocol = 0;
    std::vector<git_ref> found;
    for (; next < packets.size() && packets[next].kind == pkt_reader::data; ++next) {
        std::string line = packets[next].payload;
        if (const auto nul = line.find('\0'); nul != std::string::npos) {
            const std::string listed_capabilities = trimmed(line.substr(nul + 1));
            std::size_t start = 0;
            while (start <= listed_capabilities.size()) {
                const auto space = std::min(listed_capabilities.find(' ', start), listed_capabilities.size());
                if (space > start) capabilities.insert(listed_capabilities.substr(start, space - start));
                start = space + 1;
            }
            line.resize(nul);
        }
        line = trimmed(std::move(line));
        const auto space = line.find(' ');
        if (line.empty() || space == std::string::npos) malformed(url, line);
        git_ref ref{line.substr(space + 1), line.substr(0, space), {}};
        if (ref.name.size() >= 3 && ref.name.compare(ref.name.size() - 3, 3, "^{}") == 0) continue;
        if (!kept_name(ref.name)) continue;
        if (!well_formed(ref)) malformed(url, line);
        found.push_back(std::move(ref));
    }
    for (const auto& capability : capabilities) {
        if (!capability.starts_with("symref=HEAD:")) continue;
        for (auto& ref : found) {
            if (ref.name == "HEAD") ref.target = capability.substr(12);
        }
    }
    for (const auto& ref : found) {
        if (!well_formed(ref)) malformed(url, ref.oid + " " + ref.name);
    }
    return found;
}

std::vector<git_ref> git_remote::listed() {
    request command;
    command.method = "POST";
    command.url = service_url + "/git-upload-pack";
    command.headers = {{"content-type", "application/x-git-upload-pack-request"},
                       {"accept", "application/x-git-upload-pack-result"}};
    command.body = pkt_reader::line("command=ls-refs\n") + "0001" + pkt_reader::line("symrefs\n") +
                   pkt_reader::line("ref-prefix HEAD\n") + pkt_reader::line("ref-prefix refs/heads/\n") +
                   pkt_reader::line("ref-prefix refs/tags/\n") + "0000";
    const auto answer = send(std::move(command), true);
    failed(answer);

    std::vector<git_ref> found;
    for (const auto& [kind, payload] : packets_of(answer.body)) {
        if (kind != pkt_reader::data) continue;
        const std::string line = trimmed(payload);
        if (line.starts_with("ERR ")) throw runtime_exception("{}: {}", url, core::text::printable(line.substr(4)));
        std::vector<std::string> words;
        std::size_t start = 0;
        for (;;) {
            const auto space = line.find(' ', start);
            words.push_back(line.substr(start, space == std::string::npos ? std::string::npos : space - start));
            if (space == std::string::npos) break;
            start = space + 1;
        }
        if (words.size() < 2 || words[0] == "unborn") continue;
        if (!kept_name(words[1])) continue;
        git_ref ref{words[1], words[0], {}};
        for (std::size_t i = 2; i < words.size(); ++i) {
            if (words[i].starts_with("symref-target:")) ref.target = words[i].substr(14);
        }
        if (!well_formed(ref)) malformed(url, line);
        found.push_back(std::move(ref));
    }
    return found;
}

}  // namespace ze::pm::web
