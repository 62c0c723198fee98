#include "networking/protocol/tcp/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <utility>
#include <vector>

#include "networking/core/resolver.hpp"

namespace ze::networking::protocol::tcp {

std::shared_ptr<client> client::create(loop_pointer loop) { return std::make_shared<client>(std::move(loop)); }

void client::connect(std::uint16_t port, std::string host) {
    auto self = std::static_pointer_cast<client>(shared_from_this());
    namespace resolver = networking::core::resolver;
    resolver::lookup_pool()->submit(
        [self, port, host = std::move(host)] {
            auto addresses = resolver::impl::posix::resolve(host, port, false);
            // The answer holds the stream weakly: a stream its owners gave up during the
            // lookup goes with this task, and with it the loop, which nobody may run again
            // (a strong hold from the loop's own queue would keep both for ever).
            std::weak_ptr<client> weak = self;
            self->loop->defer([weak, addresses = std::move(addresses)]() mutable {
                auto self = weak.lock();
                // A stream closed while its name was being resolved stays closed.
                if (!self || self->is_closed()) return;
                if (addresses.empty()) {
                    self->fail("ENOTFOUND: getaddrinfo returned no results");
                } else {
                    self->connect_to(std::move(addresses));
                }
            });
        },
        ze::core::threading::task_priority::normal);
}

void client::opened() {
    if (no_delay) set_no_delay();
}

void client::set_no_delay() {
    no_delay = true;
    std::lock_guard lock(mutex);
    if (state == detail::stream_state::open && fd.valid()) {
        const int on = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
}

}  // namespace ze::networking::protocol::tcp
