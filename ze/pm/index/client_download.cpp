// Downloading one file of a published version.
#include "ze/pm/index/client.hpp"

namespace ze::pm::index {

std::string client::download(std::string_view name, std::string_view version, std::string_view file) const {
    const std::string target = address_ + "/" + escape_name(name) + "/" + escape(version) + "/-/" + escape(file);
    index_response answer = send({"GET", target, token(), "", ""});
    // A success is the file itself, JSON or not; any other answer explains itself in JSON.
    if (answer.status < 200 || answer.status > 299) {
        checked(answer, "download " + std::string(file));
    }
    return std::move(answer.body);
}

}  // namespace ze::pm::index
