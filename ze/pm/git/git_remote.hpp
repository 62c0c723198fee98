#pragma once
// pelk's own client of git's smart HTTP protocol, for repositories at http:// and https://
// addresses: it discovers the branch heads, tags and HEAD, and fetches the objects of
// chosen refs into a git bundle that the git program then reads. Every request goes
// through `send`, which makes it a git client's request and adds the credentials of the
// address, or of git's credential helpers after a first 401.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ze/pm/web/client.hpp"

namespace ze::pm::web {

struct git_ref {
    std::string name;    // "HEAD", or a full name under refs/heads/ or refs/tags/
    std::string oid;     // hexadecimal, as the server wrote it
    std::string target;  // what a symbolic ref (HEAD) points to; empty otherwise or unknown
};

// An id of 40 or 64 hexadecimal digits and names without spaces or control bytes: what
// may go into a bundle's header and to the git program.
bool well_formed(const git_ref& ref);

class git_remote {
public:
    // Whether the address is for this client: an http or https scheme.
    static bool speaks(std::string_view url);
    // Without trailing newlines, carriage returns and spaces (tabs stay).
    static std::string trimmed(std::string text);
    // 40 or 64 hexadecimal digits: a full SHA-1 or SHA-256 object id.
    static bool is_object_id(std::string_view text);

    // The address without the user information that requests would carry; sets url to the
    // address as messages show it, userinfo when the address carries some, and
    // authorization when that holds a password, else username. An address the web
    // client's parser refuses comes back unchanged, with no credentials.
    std::string without_userinfo(std::string address);

    // The refs the server advertises, in its order; sets protocol, capabilities and, after
    // a redirected discovery, service_url.
    std::vector<git_ref> refs();
    // The refs of a protocol-2 "ls-refs" command.
    std::vector<git_ref> listed();

    // Writes a bundle of the refs' objects to the path, naming the haves as prerequisites
    // (the server may send a pack that depends on them). refs must have run.
    void bundle(const std::filesystem::path& path, const std::vector<git_ref>& wanted,
                const std::vector<std::string>& haves);

    // The request as git sends it, with the credentials for base's origin; after a first
    // 401 from that origin, asks git's credential helpers once and tries again.
    response send(request r, bool protocol_2);
    // Whether git's credential helpers gave usable credentials (authorization is then set).
    bool credentials();
    // The output of `git credential ACTION` for base, or nothing when it failed.
    std::optional<std::string> credential(std::string_view action, std::string_view extra_lines) const;
    // Throws the failure an answer outside 200-299 stands for.
    void failed(const response& answer) const;

    std::string url;          // without user information; messages name the repository with it
    std::string base;         // url without trailing "/"
    std::string service_url;  // where the POSTs go; base unless discovery was redirected
    fetch_options options;
    std::string userinfo;       // percent-decoded "user:password" (or "user") of the address
    std::string username;       // the address's user name without a password, else the helpers'
    std::string authorization;  // sent with every request to base's origin when set
    bool asked = false;         // the credential helpers have been asked
    std::int32_t protocol = 0;  // 2 when the server speaks protocol version 2
    std::set<std::string> capabilities;
};

}  // namespace ze::pm::web
