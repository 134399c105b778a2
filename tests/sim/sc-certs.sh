#!/bin/sh
# Test certificates for the BACnet/SC peers: sc-certs.sh DIR
#   DIR/ca.pem ca.key                 site CA
#   DIR/hub.pem hub.key               hub, signed by the site CA (IP 10.78.0.13, 10.78.0.12, 127.0.0.1, DNS localhost)
#   DIR/gateway.pem gateway.key       node certificates signed by the site CA (clientAuth + serverAuth)
#   DIR/device.pem device.key
#   DIR/foreign-ca.pem foreign-ca.key another CA
#   DIR/foreign-hub.pem .key          a hub certificate from the foreign CA
#   DIR/foreign-node.pem .key         a node certificate from the foreign CA
# EC P-256 keys in SEC1 PEM ("BEGIN EC PRIVATE KEY"), 30 days. A file that is already there and
# still valid for a day is kept, so running it again is quick and changes nothing.
set -eu
dir=${1:?usage: sc-certs.sh DIR}
days=30
mkdir -p "$dir"
cd "$dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fresh() { # name: certificate and key present and valid for another day
    [ -s "$1.pem" ] && [ -s "$1.key" ] && openssl x509 -in "$1.pem" -noout -checkend 86400 >/dev/null 2>&1
}
key() { openssl ecparam -name prime256v1 -genkey -noout -out "$1.key" 2>/dev/null; }

ca() { # name subject
    fresh "$1" && return 0
    key "$1"
    openssl req -x509 -new -key "$1.key" -sha256 -days $days -subj "/CN=$2" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        -addext subjectKeyIdentifier=hash -out "$1.pem" 2>/dev/null
    REISSUE=1
}

leaf() { # name issuer cn [san]
    if [ "$REISSUE" != 1 ] && fresh "$1" && openssl verify -CAfile "$2.pem" "$1.pem" >/dev/null 2>&1; then
        return 0
    fi
    key "$1"
    {
        echo "basicConstraints=critical,CA:FALSE"
        echo "keyUsage=critical,digitalSignature,keyAgreement"
        echo "extendedKeyUsage=clientAuth,serverAuth"
        echo "subjectKeyIdentifier=hash"
        echo "authorityKeyIdentifier=keyid"
        [ -z "${4:-}" ] || echo "subjectAltName=$4"
    } >"$tmp/$1.ext"
    openssl req -new -key "$1.key" -subj "/CN=$3" -out "$tmp/$1.csr" 2>/dev/null
    openssl x509 -req -in "$tmp/$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -sha256 -days $days \
        -extfile "$tmp/$1.ext" -out "$1.pem" 2>/dev/null
}

san_hub="IP:10.78.0.13,IP:10.78.0.12,IP:127.0.0.1,DNS:localhost"
REISSUE=0
ca ca "quillon test site CA"
leaf hub ca "quillon test hub" "$san_hub"
leaf gateway ca "quillon gateway"
leaf device ca "sc test device"
REISSUE=0
ca foreign-ca "foreign test CA"
leaf foreign-hub foreign-ca "foreign hub" "$san_hub"
leaf foreign-node foreign-ca "foreign node"
rm -f ca.srl foreign-ca.srl
