#pragma once
// The first process of a sandbox that several confined commands share: pelk's own
// program, started by bubblewrap in place of a command. It starts each command it is
// sent as bubblewrap would have started it in a sandbox of its own (working directory,
// environment, a session of its own, the standard streams it is handed, namespaces of
// its own: see command_namespaces) and reports how it ended.
//
// Its control socket (SOCK_SEQPACKET) carries one message per command: a flags byte
// and, by SCM_RIGHTS, the command's channel (a stream socket) and its standard output
// and error. The channel then brings the request and takes back the replies: 'S' once
// the command runs, then 'E' with its wait status once it has ended (and everything it
// started with it); or instead 'X' with the system's reason when it could not be
// executed, or 'N' when it could not be alone (pelk then runs it itself).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ze::pm {

class command_starter {
public:
    // The word after the program's name that makes pelk a starter, followed by the
    // numbers of its control socket and of the descriptor it was started through.
    static constexpr std::string_view mode = "--start-confined-commands";

    // One command to start.
    struct request {
        std::string directory;  // the caller's working directory
        std::vector<std::string> argv;
        std::vector<std::string> environment;  // NAME=value, the whole of it

        // Length-prefixed, so that the channel may carry it in pieces.
        std::string encode() const;
        // The request of a whole encoding (length included); nothing when it is malformed.
        static std::optional<request> decode(std::string_view bytes);
        // How long the encoding that starts with these bytes is; nothing until its
        // length has arrived.
        static std::optional<std::size_t> encoded_size(std::string_view start);
    };

    // Replies on a channel: a kind byte and a 32-bit value.
    static constexpr char started = 'S';
    static constexpr char exited = 'E';        // the value is the wait status
    static constexpr char not_executed = 'X';  // the value is the system's reason
    static constexpr char not_alone = 'N';     // the same; nothing ran
    static constexpr std::size_t reply_size = 5;
    // The first whole reply of the bytes read so far, taken off them; nothing until one
    // has arrived.
    static std::optional<std::pair<char, std::uint32_t>> take_reply(std::string& bytes);

    // The starter's main: serves the control socket until it closes or a signal ends the
    // starter, and then ends what still runs. `program` is closed first.
    [[noreturn]] static void serve(int control, int program);
    // For main(): serves when the arguments ask for a starter, else returns.
    static void serve_if_asked(int argc, char** argv);
};

}  // namespace ze::pm
