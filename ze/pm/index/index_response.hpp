#pragma once
#include <string>
#include <utility>
#include <vector>

namespace ze::pm::index {

// An answer of the index: what the client reads is the status and the body.
struct index_response {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> fields;
};

}  // namespace ze::pm::index
