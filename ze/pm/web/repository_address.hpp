#pragma once
// The address of a git repository as pelk reads it on every road: before anything fetches
// from it, when a manifest, a checkout's origin or a published version is written with
// it, and when it is shown. One parse decides (the web client's): text it refuses is
// refused, never cut or trimmed into an address of another host.
#include <string>
#include <string_view>

namespace ze::pm::web {

class repository_address {
public:
    // Why neither pelk nor git may be given the address, or nothing when they may: one
    // with a scheme must be one the web client's parser takes (a file:// address, which
    // names no host, is git's path), and is refused with the parser's reason.
    static std::string refusal(std::string_view address);
    // Throws "The repository address {} can't be used: {}" when refusal gives a reason.
    // Nothing of the address past its scheme is shown: what remains may hold a password.
    static void check(std::string_view address);
    // The address without the credentials it may carry, as it is kept where others read it.
    // Of an address pelk fetches itself (http, https), all its user information, since a
    // user name there is as often a token; of any other, the password, cut wherever
    // find_shown_userinfo finds user information (also in an address typed wrong), while
    // the user name stays: it names the account ssh logs in to.
    static std::string without_credentials(const std::string& address);
};

}  // namespace ze::pm::web
