#!/bin/sh
# Makes a CA with `openssl ca`, certificates good and revoked, OCSP requests and responses
# signed by the CA and by delegated responders, and a CRL, in the current directory.
set -eu

cat > ca.cnf <<'CNF'
[ca]
default_ca=ca_default
[ca_default]
dir=.
database=index.txt
new_certs_dir=issued
serial=serial
crlnumber=crlnumber
default_md=sha256
default_days=365
default_crl_days=7
policy=policy_any
unique_subject=no
[policy_any]
commonName=supplied
[req]
distinguished_name=dn
[dn]
[root]
basicConstraints=critical,CA:true
keyUsage=critical,keyCertSign,cRLSign
[leaf]
basicConstraints=CA:false
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
authorityInfoAccess=OCSP;URI:http://127.0.0.1/ocsp
[responder]
basicConstraints=CA:false
keyUsage=critical,digitalSignature
extendedKeyUsage=OCSPSigning
[responder_server]
basicConstraints=CA:false
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
[crl_ext]
issuingDistributionPoint=critical,@idp
[idp]
fullname=URI:http://127.0.0.1/ca.crl
onlysomereasons=keyCompromise
CNF
mkdir issued
touch index.txt
echo 1000 > serial
echo 01 > crlnumber

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out leaf.key 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out responder.key 2>/dev/null
openssl req -new -x509 -config ca.cnf -extensions root -key ca.key -subj "/CN=ocsp ca" -days 3650 -out ca.pem 2>/dev/null

# issue NAME KEY SECTION
issue() {
    openssl req -new -config ca.cnf -key "$2" -subj "/CN=$1" -out "$1.csr" 2>/dev/null
    openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -extensions "$3" -notext \
        -in "$1.csr" -out "$1.pem" 2>/dev/null
    rm "$1.csr"
}
issue good leaf.key leaf
issue revoked leaf.key leaf
issue responder responder.key responder
issue responder_server responder.key responder_server
# A serial with its high bit set: the INTEGER carries a leading zero byte.
echo 8F01 > serial
issue high leaf.key leaf
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem 2>/dev/null
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -revoke high.pem 2>/dev/null

for c in good revoked high; do
    openssl ocsp -issuer ca.pem -cert "$c.pem" -no_nonce -reqout "$c.req.der" 2>/dev/null
    # Signed by the CA itself (named by its name, or by its key hash) and by a delegated responder.
    openssl ocsp -index index.txt -CA ca.pem -rsigner ca.pem -rkey ca.key -reqin "$c.req.der" \
        -respout "$c.ca.der" -ndays 1 2>/dev/null
    openssl ocsp -index index.txt -CA ca.pem -rsigner ca.pem -rkey ca.key -resp_key_id -reqin "$c.req.der" \
        -respout "$c.cakey.der" -ndays 1 2>/dev/null
    openssl ocsp -index index.txt -CA ca.pem -rsigner responder.pem -rkey responder.key -reqin "$c.req.der" \
        -respout "$c.responder.der" -ndays 1 2>/dev/null
done
openssl ocsp -index index.txt -CA ca.pem -rsigner responder_server.pem -rkey responder.key -reqin good.req.der \
    -respout good.responder_server.der -ndays 1 2>/dev/null
# Without nextUpdate.
openssl ocsp -index index.txt -CA ca.pem -rsigner ca.pem -rkey ca.key -reqin good.req.der \
    -respout good.open.der 2>/dev/null

openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -gencrl -crlexts crl_ext -out crl.pem 2>/dev/null
openssl crl -in crl.pem -outform DER -out crl.der

# About a certificate the index does not hold (the CA's own): status unknown.
openssl ocsp -issuer ca.pem -cert ca.pem -no_nonce -reqout unknown.req.der 2>/dev/null
openssl ocsp -index index.txt -CA ca.pem -rsigner ca.pem -rkey ca.key -reqin unknown.req.der \
    -respout unknown.ca.der -ndays 1 2>/dev/null
