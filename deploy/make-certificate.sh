#!/bin/sh
# Makes a self-signed certificate for this machine's HTTPS port, as the package does at
# install when the settings name none.
#   make-certificate.sh CERTIFICATE KEY [NAME]
# NAME: the machine's name (default: its fully qualified name, else its host name). The
# certificate also names the short host name, localhost and the machine's addresses
# now, so a phone can reach it by any of them. Valid 825 days, the longest that phones
# accept for a server certificate. The key is readable by its owner only.
set -e
cert=$1
key=$2
name=${3:-$(hostname -f 2>/dev/null || hostname)}
[ -n "$cert" ] && [ -n "$key" ] && [ -n "$name" ] || {
    echo "usage: $0 CERTIFICATE KEY [NAME]" >&2
    exit 2
}
short=${name%%.*}
san="DNS:$name"
[ "$short" != "$name" ] && san="$san,DNS:$short"
san="$san,DNS:localhost,IP:127.0.0.1,IP:::1"
for a in $(hostname -I 2>/dev/null); do
    case $a in
        127.* | ::1) ;;
        *) san="$san,IP:${a%%%*}" ;;
    esac
done

umask 077
tmp_key=$key.new.$$
tmp_cert=$cert.new.$$
trap 'rm -f "$tmp_key" "$tmp_cert"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 \
    -days 825 -subj "/CN=$name" -addext "subjectAltName=$san" \
    -addext "extendedKeyUsage=serverAuth" -keyout "$tmp_key" -out "$tmp_cert" 2>/dev/null
chmod 0644 "$tmp_cert"
mv "$tmp_key" "$key"
mv "$tmp_cert" "$cert"
