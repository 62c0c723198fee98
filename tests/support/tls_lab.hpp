#pragma once
// A lab PKI for TLS tests and benchmarks, made with openssl (req, ca, ocsp) once per day
// in the build directory and shared by every test process: a root, an intermediate,
// "localhost" leaves of each key kind, leaves that must be refused, a client identity
// and OCSP responses.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/shell_command.hpp"

namespace ze::test {

class tls_lab {
public:
    // Files (all PEM unless named .der), in dir():
    //   root.pem, inter.pem (CA chain); other-root.pem
    //   good-{p256,p384,rsa,ed25519}.pem/.key  leaves for localhost, issued by inter
    //   expired, other-name (SAN other.example), self-signed, other-ca (under other-root),
    //   revoked (with revoked.ocsp.der), must-staple (with must-staple.ocsp.der, good),
    //   good-p256.ocsp.der (good)                  each .pem/.key
    //   client.pem/.key  a P-256 client identity issued by root
    //   wildcard-test.pem/.key  SAN *.test
    //   key-agreement-only.pem/.key  a P-256 leaf whose keyUsage is keyAgreement alone
    //   signing-only-rsa.pem/.key  an RSA leaf whose keyUsage is digitalSignature alone
    //   encipherment-only-rsa.pem/.key  an RSA leaf whose keyUsage is keyEncipherment alone
    //   loop-leaf.pem/.key with selfissued-chain.pem: 30 self-issued CAs of one name and key
    static const tls_lab& get() {
        static const tls_lab lab;
        return lab;
    }

    const std::filesystem::path& dir() const { return dir_; }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }
    const std::string& error() const { return error_; }

private:
    tls_lab() {
        const char* binary = std::getenv("PELK_BINARY_DIR");
        const std::filesystem::path base = binary ? binary : std::filesystem::temp_directory_path().string();
        const std::time_t now = std::time(nullptr);
        char day[16];
        std::strftime(day, sizeof day, "%Y%m%d", std::gmtime(&now));
        dir_ = base / ("tls-lab-v4-" + std::string(day));
        if (std::filesystem::exists(dir_ / "done")) return;
        // Made aside and renamed into place, so parallel test processes never see half of it.
        const auto scratch = base / ("tls-lab-tmp-" + std::to_string(::getpid()));
        std::filesystem::remove_all(scratch);
        std::filesystem::create_directories(scratch);
        const auto made = run_shell("cd '" + scratch.string() + "' && " + script());
        if (made.status != 0) {
            error_ = made.output;
            return;
        }
        std::error_code ignored;
        std::filesystem::rename(scratch, dir_, ignored);
        std::filesystem::remove_all(scratch, ignored);
    }

    static std::string script() {
        return R"SH(set -e
exec 2>&1
cat > ca.cnf <<'CNF'
[ ca ]
default_ca = lab
[ lab ]
dir = .
database = $dir/index-$ENV::CA.txt
new_certs_dir = $dir/newcerts
serial = $dir/serial-$ENV::CA
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[ anything ]
commonName = supplied
[ ca_ext ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ leaf ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
authorityInfoAccess = OCSP;URI:http://127.0.0.1:1/ocsp
[ key_agreement_only ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,keyAgreement
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
[ signing_only ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
[ encipherment_only ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
[ other_name ]
basicConstraints = critical,CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.example
[ wildcard ]
basicConstraints = critical,CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:*.test
[ must_staple ]
basicConstraints = critical,CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
1.3.6.1.5.5.7.1.24 = DER:30:03:02:01:05
[ client ]
basicConstraints = critical,CA:FALSE
extendedKeyUsage = clientAuth
[ ocsp_signer ]
basicConstraints = critical,CA:FALSE
extendedKeyUsage = OCSPSigning
CNF
mkdir newcerts
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:$1 -out $2 >/dev/null; }
issue() { # ca-name ca-cert ca-key name cn extensions [startdate enddate]
  export CA=$1
  [ -f index-$1.txt ] || { : > index-$1.txt; echo 1000 > serial-$1; }
  openssl req -new -key $4.key -subj "/CN=$5" -out $4.csr
  if [ -n "$7" ]; then dates="-startdate $7 -enddate $8"; else dates="-days 400"; fi
  openssl ca -batch -config ca.cnf -cert $2 -keyfile $3 -extensions $6 $dates -in $4.csr -out $4.pem -notext >/dev/null 2>&1 \
    || openssl ca -batch -config ca.cnf -cert $2 -keyfile $3 -extensions $6 $dates -in $4.csr -out $4.pem -notext
}
ec P-256 root.key
openssl req -x509 -new -key root.key -subj /CN=lab-root -days 3650 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out root.pem
ec P-256 other-root.key
openssl req -x509 -new -key other-root.key -subj /CN=other-root -days 3650 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out other-root.pem
ec P-256 inter.key
issue root root.pem root.key inter lab-intermediate ca_ext
ec P-256 good-p256.key
issue inter inter.pem inter.key good-p256 localhost leaf
ec P-384 good-p384.key
issue inter inter.pem inter.key good-p384 localhost leaf
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out good-rsa.key >/dev/null
issue inter inter.pem inter.key good-rsa localhost leaf
openssl genpkey -algorithm ED25519 -out good-ed25519.key
issue inter inter.pem inter.key good-ed25519 localhost leaf
ec P-256 key-agreement-only.key
issue inter inter.pem inter.key key-agreement-only localhost key_agreement_only
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out signing-only-rsa.key >/dev/null
issue inter inter.pem inter.key signing-only-rsa localhost signing_only
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out encipherment-only-rsa.key >/dev/null
issue inter inter.pem inter.key encipherment-only-rsa localhost encipherment_only
ec P-256 expired.key
issue inter inter.pem inter.key expired localhost leaf 20200101000000Z 20210101000000Z
ec P-256 other-name.key
issue inter inter.pem inter.key other-name other.example other_name
ec P-256 wildcard-test.key
issue inter inter.pem inter.key wildcard-test a.test wildcard
ec P-256 must-staple.key
issue inter inter.pem inter.key must-staple localhost must_staple
ec P-256 revoked.key
issue inter inter.pem inter.key revoked revoked leaf
CA=inter openssl ca -config ca.cnf -cert inter.pem -keyfile inter.key -revoke revoked.pem >/dev/null 2>&1
ec P-256 other-ca.key
issue other-root other-root.pem other-root.key other-ca localhost leaf
ec P-256 self-signed.key
openssl req -x509 -new -key self-signed.key -subj /CN=localhost -days 400 -addext subjectAltName=DNS:localhost -out self-signed.pem
ec P-256 client.key
issue root root.pem root.key client lab-client client
# OCSP answers signed by the intermediate itself, valid for two days.
for leaf in revoked good-p256 must-staple; do
  openssl ocsp -issuer inter.pem -cert $leaf.pem -reqout $leaf.req.der -no_nonce >/dev/null
  openssl ocsp -index index-inter.txt -rsigner inter.pem -rkey inter.key -CA inter.pem -reqin $leaf.req.der -respout $leaf.ocsp.der -ndays 2 >/dev/null
done
# 30 self-issued CA certificates of one name and key, each signing the next.
ec P-256 selfissued.key
openssl req -x509 -new -key selfissued.key -subj /CN=loop-ca -days 400 -addext basicConstraints=critical,CA:TRUE -out selfissued-0.pem
: > selfissued-chain.pem
for i in $(seq 1 30); do
  openssl x509 -in selfissued-0.pem -signkey selfissued.key -days 400 -set_serial $i -out selfissued-$i.pem 2>/dev/null
  cat selfissued-$i.pem >> selfissued-chain.pem
done
ec P-256 loop-leaf.key
openssl req -new -key loop-leaf.key -subj /CN=localhost -out loop-leaf.csr
printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' > loop-leaf.ext
openssl x509 -req -in loop-leaf.csr -CA selfissued-0.pem -CAkey selfissued.key -set_serial 99 -days 400 -extfile loop-leaf.ext -out loop-leaf.pem 2>/dev/null
touch done
)SH";
    }

    std::filesystem::path dir_;
    std::string error_;
};

}  // namespace ze::test
