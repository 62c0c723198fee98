/*
 * Takes the place of the TLS stream in a build without TLS: every call throws before its arguments
 * are looked at.
 */
#include "ze/pm/web/https.hpp"

#include <stdexcept>

namespace ze::pm::web {

std::shared_ptr<networking::core::byte_stream> https_stream(const std::shared_ptr<core::io::event_loop>&,
                                                            const std::string&, const fetch_options&) {
    throw std::runtime_error("this build of pelk has no TLS client, so it can't speak https://");
}

}  // namespace ze::pm::web
