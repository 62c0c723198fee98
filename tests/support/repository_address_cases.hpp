#pragma once
// Repository addresses, each taken or refused, with what is kept of a taken one where
// others read it (a manifest, a lock file, a published version). Every road that takes a
// repository address runs through the same rows, so that they all give one answer.
#include <string>
#include <vector>

namespace ze::test {

struct repository_address_case {
    std::string text;
    bool taken;
    std::string kept;  // of a taken one: without its credentials
    std::string why = {};  // of a refused one, when every road must give this reason
};

// The reason every reader of an address gives for brackets that hold no IPv6 address.
inline const std::string no_ipv6_in_brackets =
    "the brackets hold no IPv6 address (a name there is never looked up, nor a zone ID taken)";

inline const std::vector<repository_address_case>& repository_address_cases() {
    static const std::vector<repository_address_case> cases = {
        {"https://host/o/r.git", true, "https://host/o/r.git"},
        {"HTTPS://Host/o/r.git", true, "HTTPS://Host/o/r.git"},
        {"http://host:8080/r.git", true, "http://host:8080/r.git"},
        {"http://[::1]:8080/r.git", true, "http://[::1]:8080/r.git"},
        {"https://host/path@x/r.git", true, "https://host/path@x/r.git"},
        // A user name over http is as often a token: all user information goes.
        {"https://ghp_S3cretTOKEN@host/o/r.git", true, "https://host/o/r.git"},
        {"https://S3cretTOKEN:x-oauth-basic@host/o/r.git", true, "https://host/o/r.git"},
        {"Http://alice:S3cret@host/o/r.git", true, "Http://host/o/r.git"},
        {"https://a:S3cret@b@host/r.git", true, "https://host/r.git"},
        // Over ssh the user name is the account logged in to; a password goes.
        {"ssh://git@host/o/r.git", true, "ssh://git@host/o/r.git"},
        {"SSH://git@host:22/o/r.git", true, "SSH://git@host:22/o/r.git"},
        {"Ssh://git:S3cret@[::1]/o/r.git", true, "Ssh://git@[::1]/o/r.git"},
        {"ssh://git:S3cret@host/o/r.git", true, "ssh://git@host/o/r.git"},
        {"git@host:o/r.git", true, "git@host:o/r.git"},
        {"host:r.git", true, "host:r.git"},
        {"git@[::1]:o/r.git", true, "git@[::1]:o/r.git"},
        {"/srv/git/r.git", true, "/srv/git/r.git"},
        {"/srv/my repositories/r.git", true, "/srv/my repositories/r.git"},
        {"../libs/r.git", true, "../libs/r.git"},
        {"./r.git", true, "./r.git"},
        {"libs/r.git", true, "libs/r.git"},
        // Refused: other schemes, git's remote helpers, what git reads as another host.
        {"file:///srv/r.git", false, "", "give the path itself: /srv/r.git"},
        {"FILE:///srv/r.git", false, "", "give the path itself: /srv/r.git"},
        {"file://localhost/srv/my repos/r.git", false, "", "give the path itself: /srv/my repos/r.git"},
        {"file:/srv/r.git", false, "", "give the path itself: /srv/r.git"},
        {"File:/srv/r.git", false, "", "give the path itself: /srv/r.git"},
        // A path that is not plainly one, or may hold user information, is not shown.
        {"file://host/srv/r.git", false, "", "give the repository's path itself"},
        {"file:///srv/r%20x.git", false, "", "give the repository's path itself"},
        {"file://alice:S3cret@/srv/r.git", false, "", "give the repository's path itself"},
        {"file:/alice:S3cret@srv/r.git", false, "", "give the repository's path itself"},
        // Brackets hold an IPv6 address: a name in them is refused, never looked up.
        {"http://[v1.x]:8080/r.git", false, "", no_ipv6_in_brackets},
        {"HTTPS://alice:S3cret@[v1.x]/r.git", false, "", no_ipv6_in_brackets},
        {"https://[fe80::1%25lo]/r.git", false, "", no_ipv6_in_brackets},
        {"ssh://git@[v1.x]/r.git", false, "", no_ipv6_in_brackets},
        {"ssh://[index.example]:22/r.git", false, "", no_ipv6_in_brackets},
        {"git@[v1.x]:o/r.git", false, "", no_ipv6_in_brackets},
        {"[127.0.0.1]:r.git", false, "", no_ipv6_in_brackets},
        {"git://host/r.git", false, ""},
        {"ftp://host/r.git", false, ""},
        {"ext::sh -c touch% /tmp/pwned", false, ""},
        {"fd::7/r.git", false, ""},
        {"http:/host/r.git", false, ""},
        {"HTTPS:/ghp_S3cretTOKEN@host/r.git", false, ""},
        {"https://host/r.git?x=1", false, ""},
        {"https://host/r.git#v1.0", false, ""},
        {"https://ghp_S3cretTOKEN@host/o/r.git ", false, ""},
        {"https://ghp_S3cretTOKEN@host/o/r.git\r", false, ""},
        {"https://tok en:S3cret@host/r.git", false, ""},
        {"http://alice:S3cret/x@host/r.git", false, ""},
        {"https://", false, ""},
        {"ht/tp://host/r.git", false, ""},
        {"alice:S3cret@host:r.git", false, ""},
        {"-uhost:r.git", false, ""},
        {"ssh://-oProxyCommand=touch/r.git", false, ""},
        {"ssh://host/r.git?x", false, ""},
        {"git@host:", false, ""},
        {"@host:r.git", false, ""},
        {"/srv/r\n.git", false, ""},
    };
    return cases;
}

}  // namespace ze::test
