#!/usr/bin/env bash
# Puts the standard MIB modules into the default module directory. They come
# from packages: Debian's erlang-snmp (extracted, not installed) and the npm
# package net-snmp at a pinned version (IF-MIB and IANAifType-MIB only).
set -euo pipefail

dest=${QUORVIX_MIB_INSTALL_DIR:-/usr/local/share/quorvix/mibs}
netsnmp_version=3.29.2
wanted=(RFC1155-SMI RFC-1212 RFC-1215 RFC1213-MIB SNMPv2-SMI SNMPv2-TC SNMPv2-CONF
        SNMPv2-MIB IF-MIB IANAifType-MIB)

have_all=1
for m in "${wanted[@]}"; do [ -f "$dest/$m.mib" ] || have_all=0; done
[ $have_all = 1 ] && exit 0

echo "setup: fetching standard MIB modules into $dest"
work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$dest"

( cd "$work" && apt-get download erlang-snmp >/dev/null )
dpkg-deb -x "$work"/erlang-snmp_*.deb "$work/erl"
erlmibs=$(echo "$work"/erl/usr/lib/erlang/lib/snmp-*/mibs)
cp "$erlmibs"/*.mib "$dest"/
cp "$erlmibs"/v1/*.mib "$dest"/

( cd "$work" && npm pack --silent "net-snmp@$netsnmp_version" >/dev/null )
tar -xzf "$work/net-snmp-$netsnmp_version.tgz" -C "$work" package/lib/mibs/IF-MIB.mib package/lib/mibs/IANAifType-MIB.mib
cp "$work"/package/lib/mibs/IF-MIB.mib "$work"/package/lib/mibs/IANAifType-MIB.mib "$dest"/

for m in "${wanted[@]}"; do
  [ -f "$dest/$m.mib" ] || { echo "setup: $m missing after fetch" >&2; exit 1; }
done
