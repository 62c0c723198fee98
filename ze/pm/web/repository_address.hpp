#pragma once
// The address of a git repository as pelk reads it on every road: before anything fetches
// from it, when a manifest, a checkout's origin, a lock file or a published version is
// written with it, and when it is shown. One reading decides: text it refuses is refused,
// never cut or trimmed into an address of another host.
#include <string>
#include <string_view>

namespace ze::pm::web {

class repository_address {
public:
    // Why neither pelk nor git may be given the address, or nothing when they may. Taken:
    // http://, https:// and ssh:// addresses (schemes in any case) that the web client's
    // parser takes, without a query or fragment; scp-style "[user@]host:path"; and paths
    // of this machine. Refused: any other scheme (file:// among them: give the path),
    // git's "transport::address" (which runs a program), a scheme-less "http:/h/r" (git
    // reads it as ssh to a host named "http"), a host or path that begins with "-" (an
    // option to ssh or git), a password in an scp-style address (git would read the user
    // name as the host), and control characters anywhere.
    static std::string refusal(std::string_view address);
    // Throws "The repository address {} can't be used: {}" when refusal gives a reason.
    // Nothing of the address past its scheme is shown: what remains may hold a password.
    static void check(std::string_view address);
    // The address without the credentials it may carry, as it is kept where others read it.
    // Of an http or https address, all its user information, since a user name there is as
    // often a token; of an ssh:// address, the password, while the user name stays: it
    // names the account ssh logs in to. A refused text that may hold user information
    // gives only its scheme and an ellipsis: no part of it is kept.
    static std::string without_credentials(const std::string& address);
    // The address as git is given it: its scheme in lower case. git runs the program
    // "git-remote-<scheme>" for a scheme it doesn't know as written, so "SSH://" would
    // start a helper named from the user's spelling. Any other text comes back as it is.
    static std::string for_git(const std::string& address);
    // Why the text can't be the revision of a repository dependency (a blank or control
    // character, a leading "-"), or nothing.
    static std::string revision_refusal(std::string_view revision);
};

}  // namespace ze::pm::web
