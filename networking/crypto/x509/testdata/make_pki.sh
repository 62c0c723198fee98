#!/bin/sh
# Makes the certificate chains of the path validation tests in the current directory.
# Keys are shared between certificates of different names to keep key generation short.
set -eu

cat > ext.cnf <<'CNF'
[req]
distinguished_name=dn
[dn]
[ca]
basicConstraints=critical,CA:true
keyUsage=critical,keyCertSign,cRLSign
[ca_pathlen0]
basicConstraints=critical,CA:true,pathlen:0
keyUsage=critical,keyCertSign,cRLSign
[ca_no_cert_sign]
basicConstraints=critical,CA:true
keyUsage=critical,digitalSignature,cRLSign
[not_ca]
basicConstraints=critical,CA:false
keyUsage=critical,keyCertSign,cRLSign
[ca_permit]
basicConstraints=critical,CA:true
keyUsage=critical,keyCertSign,cRLSign
nameConstraints=critical,permitted;DNS:permitted.test
[ca_permit_dot]
basicConstraints=critical,CA:true
keyUsage=critical,keyCertSign,cRLSign
nameConstraints=critical,permitted;DNS:.permitted.test
[ca_exclude_domain]
basicConstraints=critical,CA:true
keyUsage=critical,keyCertSign,cRLSign
nameConstraints=critical,excluded;DNS:.example.com
[ca_exclude_host]
basicConstraints=critical,CA:true
keyUsage=critical,keyCertSign,cRLSign
nameConstraints=critical,excluded;DNS:www.example.com
[ca_shop_only]
basicConstraints=critical,CA:true
keyUsage=critical,keyCertSign,cRLSign
nameConstraints=critical,permitted;DNS:shop.test
[leaf]
basicConstraints=CA:false
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:good.test,DNS:*.wild.test,IP:127.0.0.1,IP:::1
[leaf_client]
basicConstraints=CA:false
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth
subjectAltName=DNS:good.test
[leaf_critical]
basicConstraints=CA:false
keyUsage=critical,digitalSignature
subjectAltName=DNS:good.test
1.2.3.4=critical,DER:05:00
[leaf_ip_only]
basicConstraints=CA:false
keyUsage=critical,digitalSignature
subjectAltName=IP:127.0.0.1
[leaf_permitted]
basicConstraints=CA:false
keyUsage=critical,digitalSignature
subjectAltName=DNS:www.permitted.test
[leaf_permitted_wild]
basicConstraints=CA:false
keyUsage=critical,digitalSignature
subjectAltName=DNS:*.permitted.test
[leaf_example_wild]
basicConstraints=CA:false
keyUsage=critical,digitalSignature
subjectAltName=DNS:*.example.com
[leaf_bank]
basicConstraints=CA:false
keyUsage=critical,digitalSignature
subjectAltName=DNS:bank.test
[leaf_loop]
basicConstraints=CA:false
subjectAltName=DNS:loop.test
CNF

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256.key 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256b.key 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256c.key 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.key 2>/dev/null
openssl genpkey -algorithm ED25519 -out ed25519.key 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null

# cert NAME KEY CN ISSUER SECTION DAYS [req options...]; ISSUER "self" self-signs.
cert() {
    name=$1 key=$2 cn=$3 issuer=$4 section=$5 days=$6
    shift 6
    if [ "$issuer" = self ]; then
        set -- -key "$key" "$@"
    else
        set -- -key "$key" -CA "$issuer.pem" -CAkey "$(cat "$issuer.keyname")" "$@"
    fi
    openssl req -new -x509 -config ext.cnf -extensions "$section" -subj "/CN=$cn" -days "$days" \
        -out "$name.pem" "$@" 2>/dev/null
    echo "$key" > "$name.keyname"
}

# One chain root -> inter -> leaf per key type.
for k in rsa p256 p384 ed25519; do
    cert "root_$k" "$k.key" "root $k" self ca 3650
    cert "inter_$k" "$k.key" "inter $k" "root_$k" ca 3650
    cert "leaf_$k" "$k.key" "leaf $k" "inter_$k" leaf 365
done
cert leaf_pss rsa.key "leaf pss" inter_rsa leaf 365 -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest
cert leaf_sha1 rsa.key "leaf sha1" inter_rsa leaf 365 -sha1

# Variations under the P-256 root.
cert leaf_short p256b.key "leaf short" inter_p256 leaf 1
cert leaf_client p256b.key "leaf client" inter_p256 leaf_client 365
cert leaf_critical p256b.key "leaf critical" inter_p256 leaf_critical 365
cert leaf_cn_ip p256b.key "good.test" inter_p256 leaf_ip_only 365
cert inter_not_ca p256c.key "inter not ca" root_p256 not_ca 3650
cert leaf_not_ca p256b.key "leaf not ca" inter_not_ca leaf 365
cert inter_pathlen0 p256c.key "inter pathlen0" root_p256 ca_pathlen0 3650
cert leaf_pathlen0 p256b.key "leaf pathlen0" inter_pathlen0 leaf 365
cert inter_below p256c.key "inter below" inter_pathlen0 ca 3650
cert leaf_below p256b.key "leaf below" inter_below leaf 365
cert inter_no_sign p256c.key "inter no sign" root_p256 ca_no_cert_sign 3650
cert leaf_no_sign p256b.key "leaf no sign" inter_no_sign leaf 365
cert inter_permit p256c.key "inter permit" root_p256 ca_permit 3650
cert leaf_permitted p256b.key "leaf permitted" inter_permit leaf_permitted 365
cert leaf_outside p256b.key "leaf outside" inter_permit leaf 365
cert inter_permit_dot p256c.key "inter permit dot" root_p256 ca_permit_dot 3650
cert leaf_permitted_wild p256b.key "leaf permitted wild" inter_permit_dot leaf_permitted_wild 365
cert inter_exclude_domain p256c.key "inter exclude domain" root_p256 ca_exclude_domain 3650
cert leaf_excluded_domain p256b.key "leaf excluded domain" inter_exclude_domain leaf_example_wild 365
cert inter_exclude_host p256c.key "inter exclude host" root_p256 ca_exclude_host 3650
cert leaf_excluded_host p256b.key "leaf excluded host" inter_exclude_host leaf_example_wild 365

# A name-constrained anchor and a copy of it, self-signed with its key, without the constraints.
cert root_shop p256c.key "shop root" self ca_shop_only 3650
cert root_shop_copy p256c.key "shop root" self ca 3650
cert leaf_bank p256b.key "leaf bank" root_shop leaf_bank 365

# Twenty certificates with one name and one key, each issuer of all the others, and a leaf under them.
i=0
while [ $i -lt 20 ]; do
    cert "loop_$i" p256c.key loop self ca 3650
    i=$((i + 1))
done
cp loop_0.pem loop.pem
cp loop_0.keyname loop.keyname
cert leaf_loop p256b.key "leaf loop" loop leaf_loop 365
cat loop_*.pem > loops.pem

# A chain of nine certificates: anchor, seven intermediates, leaf.
cp root_p256.pem long_0.pem
echo p256.key > long_0.keyname
i=1
while [ $i -le 7 ]; do
    cert "long_$i" p256c.key "long $i" "long_$((i - 1))" ca 3650
    i=$((i + 1))
done
cert leaf_long7 p256b.key "leaf long" long_7 leaf 365
cert leaf_long6 p256b.key "leaf long 6" long_6 leaf 365

# An intermediate with the name of inter_p256 and another key.
cert inter_p256_other p256c.key "inter p256" root_p256 ca 3650
