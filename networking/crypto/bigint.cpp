#include "networking/crypto/bigint.hpp"

namespace ze::networking::crypto {

// The widths in use, compiled once here: the curves (256, 384), the halves of RSA keys
// (1024, 1536, 2048), RSA moduli and Diffie-Hellman groups (2048, 3072, 4096).
template struct bigint<256>;
template struct bigint<384>;
template struct bigint<1024>;
template struct bigint<1536>;
template struct bigint<2048>;
template struct bigint<3072>;
template struct bigint<4096>;

}  // namespace ze::networking::crypto
