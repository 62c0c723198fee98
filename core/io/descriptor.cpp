#include "core/io/descriptor.hpp"

#include <unistd.h>

namespace ze::core::io {

void descriptor::impl::posix::state::close() noexcept {
    if (fd_ != -1) {
        // Linux releases the number even when close reports an error, so never retry.
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace ze::core::io
