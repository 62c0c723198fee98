#pragma once
#include <string>
#include <utility>
#include <vector>

namespace ze::pm::index {

// The answer of every index operation: the service writes it back as the HTTP response,
// and the client reads the status and the body.
struct index_response {
    int status = 200;
    std::string body;  // JSON for every answer but a file download
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> header_fields;  // extra fields, in order
};

}  // namespace ze::pm::index
