#!/usr/bin/env bash
# Builds the Debian package and checks what it installs and how, and that
# lintian finds no error and no warning that packaging/lintian-overrides does
# not justify.
set -euo pipefail
BUILD=${1:?usage: package_test.sh build-dir [source-dir]}
SRC=$(cd "${2:-$(dirname "$0")/../..}" && pwd)
VERSION=$(sed -nE 's/^project\(tovek VERSION ([0-9.]+).*/\1/p' "$SRC/CMakeLists.txt")
[ -n "$VERSION" ] || { echo "no project version in $SRC/CMakeLists.txt"; exit 1; }
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
cd "$BUILD"
cpack -G DEB -B "$T" >"$T/cpack.log" 2>&1 || { cat "$T/cpack.log"; exit 1; }
DEB=$(ls "$T"/*.deb)
DDEB=$(ls "$T"/*.ddeb 2>/dev/null || true)
fails=0
check() { local name=$1; shift; if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails+1)); fi; }
dpkg-deb -c "$DEB" >"$T/contents"
dpkg-deb -f "$DEB" >"$T/control"
has() { grep -Eq "$1" "$T/contents"; }
check "file name" bash -c "basename '$DEB' | grep -qx 'tovek-device-agent_${VERSION}_amd64.deb'"
check "agent binary" has '^-rwxr-xr-x .* \./usr/bin/tovek-device-agent$'
check "signing tool" has '^-rwxr-xr-x .* \./usr/bin/tovek-sign$'
check "systemd unit" has '^-rw-r--r-- .* \./lib/systemd/system/tovek-device-agent\.service$'
check "example env file" has '^-rw-r--r-- .* \./etc/tovek/device-agent\.env\.example$'
check "key directory 0755" has '^drwxr-xr-x .* \./etc/tovek/$'
check "no real env file shipped" bash -c "! grep -q 'etc/tovek/device-agent.env\$' '$T/contents'"
check "version" grep -qx "Version: $VERSION" "$T/control"
check "depends on iproute2 and iptables" grep -Eq '^Depends: .*iproute2.*iptables' "$T/control"
check "library dependencies computed" grep -Eq '^Depends: .*libc6' "$T/control"
dpkg-deb -e "$DEB" "$T/ctl"
check "postinst executable" test -x "$T/ctl/postinst"
check "example env file is the one conffile" bash -c "[ \"\$(cat '$T/ctl/conffiles')\" = /etc/tovek/device-agent.env.example ]"
check "maintainer scripts go through deb-systemd-helper/-invoke" bash -c \
  "grep -q 'deb-systemd-helper enable' '$T/ctl/postinst' && grep -q 'deb-systemd-invoke' '$T/ctl/postinst' && \
   grep -q 'deb-systemd-invoke stop' '$T/ctl/prerm' && grep -q 'deb-systemd-helper purge' '$T/ctl/postrm' && \
   ! grep -hvE '^[[:space:]]*#' '$T/ctl/postinst' '$T/ctl/prerm' '$T/ctl/postrm' | grep -E '(^|[;&|][[:space:]]*|^[[:space:]]+)systemctl' | grep -qv daemon-reload"
check "unit restarts always after network-online" bash -c \
  "dpkg-deb --fsys-tarfile '$DEB' | tar -xO ./lib/systemd/system/tovek-device-agent.service | grep -q '^Restart=always' && \
   dpkg-deb --fsys-tarfile '$DEB' | tar -xO ./lib/systemd/system/tovek-device-agent.service | grep -q '^After=network-online.target'"
check "unit raises the descriptor limit" bash -c \
  "dpkg-deb --fsys-tarfile '$DEB' | tar -xO ./lib/systemd/system/tovek-device-agent.service | grep -qx 'LimitNOFILE=65536'"
check "agent manual page" has '^-rw-r--r-- .* \./usr/share/man/man8/tovek-device-agent\.8\.gz$'
check "signing tool manual page" has '^-rw-r--r-- .* \./usr/share/man/man1/tovek-sign\.1\.gz$'
check "copyright" has '^-rw-r--r-- .* \./usr/share/doc/tovek-device-agent/copyright$'
check "changelog" has '^-rw-r--r-- .* \./usr/share/doc/tovek-device-agent/changelog\.gz$'
check "lintian overrides installed" has '\./usr/share/lintian/overrides/tovek-device-agent$'

# Unpacked into a scratch root, the programs run.
dpkg-deb -x "$DEB" "$T/root"
D=$T/root/usr/share/doc/tovek-device-agent
gzip -dc "$D/changelog.gz" >"$T/changelog"
check "changelog names the package version" bash -c \
  "[ \"\$(dpkg-parsechangelog -l '$T/changelog' -S Version)\" = '$VERSION' ] && \
   [ \"\$(dpkg-parsechangelog -l '$T/changelog' -S Source)\" = tovek-device-agent ]"
# gzip -n: no file name and no time stamp in the header (bytes 4-9 hold the
# flags and the time).
check "compressed reproducibly (gzip -9n)" bash -c \
  "for f in '$D/changelog.gz' '$T/root/usr/share/man/man8/tovek-device-agent.8.gz' '$T/root/usr/share/man/man1/tovek-sign.1.gz'; do \
     [ \"\$(od -An -tx1 -j3 -N6 \"\$f\" | tr -d ' ')\" = 000000000002 ] || exit 1; done"
check "manual pages name the package version" bash -c \
  "zcat '$T/root/usr/share/man/man8/tovek-device-agent.8.gz' | head -1 | grep -qF 'tovek\\-device\\-agent $VERSION' && \
   zcat '$T/root/usr/share/man/man1/tovek-sign.1.gz' | head -1 | grep -qF 'tovek\\-device\\-agent $VERSION'"
# groff's own warnings (-ww) on both pages; man -l renders them.
check "manual pages render without warnings" bash -c \
  "for p in '$T/root/usr/share/man/man8/tovek-device-agent.8.gz' '$T/root/usr/share/man/man1/tovek-sign.1.gz'; do \
     out=\$(zcat \"\$p\" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1) && [ -z \"\$out\" ] || { echo \"\$out\"; exit 1; }; \
     MANWIDTH=80 man -l \"\$p\" 2>/dev/null | grep -q '^NAME' || exit 1; done"
# Every environment variable the agent's configuration reads is documented.
grep -ohE '\benv(Or|One|Strict|Tri|Bool|Duration|Positive|Port|List)?\("[A-Z0-9_]+"' "$SRC/agent/src/config.cpp" |
  grep -oE '[A-Z][A-Z0-9_]+' | sort -u >"$T/config-vars"
zcat "$T/root/usr/share/man/man8/tovek-device-agent.8.gz" | sed 's/\\-/-/g' >"$T/agent.8"
check "agent manual page covers every configuration variable" bash -c \
  "missing=\$(while read -r v; do grep -qw \"\$v\" '$T/agent.8' || echo \"\$v\"; done <'$T/config-vars'); \
   [ -z \"\$missing\" ] || { echo \"undocumented:\" \$missing; exit 1; }"
# The list comes from the source; an empty one would pass vacuously.
check "configuration variables found in the source" bash -c "[ \$(wc -l <'$T/config-vars') -ge 60 ]"
check "programs stripped" bash -c \
  "for b in tovek-device-agent tovek-sign; do file -b '$T/root/usr/bin/'\$b | grep -q ', stripped' || exit 1; done"
[ -z "$DDEB" ] || dpkg-deb -c "$DDEB" >"$T/dbgsym-contents"
check "debug symbols in the -dbgsym package" bash -c \
  "[ -n '$DDEB' ] && [ \"\$(dpkg-deb -f '$DDEB' Package)\" = tovek-device-agent-dbgsym ] && \
   for b in tovek-device-agent tovek-sign; do \
     id=\$(file -b '$T/root/usr/bin/'\$b | grep -oE 'BuildID\\[sha1\\]=[0-9a-f]+' | cut -d= -f2); \
     [ -n \"\$id\" ] && grep -q \"^-rw-r--r-- .*/usr/lib/debug/.build-id/\${id:0:2}/\${id:2}.debug\$\" '$T/dbgsym-contents' || exit 1; done"
check "debug package md5sums match its files" bash -c \
  "mkdir '$T/dbg' && dpkg-deb -R '$DDEB' '$T/dbg' && cd '$T/dbg' && md5sum -c --quiet DEBIAN/md5sums && \
   [ \$(wc -l <DEBIAN/md5sums) = \$(find usr -type f | wc -l) ]"
check "packaged agent answers --version" bash -c \
  "out=\$(env -i '$T/root/usr/bin/tovek-device-agent' --version) && grep -qF '$VERSION' <<<\"\$out\""
check "packaged agent without configuration stops on DEVICE_ID" bash -c \
  "env -i '$T/root/usr/bin/tovek-device-agent' 2>&1 | grep -q 'config error: DEVICE_ID is required' || \
  test -f /etc/tovek/device-agent.env"
check "packaged signing tool runs" bash -c "'$T/root/usr/bin/tovek-sign' pubkey --key-dir '$T/k' | grep -Eqx '[A-Za-z0-9_-]{43}'"

# lintian: no error, and no warning that is not overridden, in either
# package. An override that no longer matches anything fails too, so the
# overrides file keeps only live justifications, each under its comment.
lintian_clean() {
  local out
  out=$(lintian --fail-on error,warning --info "$1" 2>&1) || { echo "$out"; return 1; }
  if grep -E '^[EW]: |unused-override|mismatched-override' <<<"$out"; then return 1; fi
}
check "lintian: package clean" lintian_clean "$DEB"
if [ -n "$DDEB" ]; then check "lintian: debug package clean" lintian_clean "$DDEB"; else check "lintian: debug package built" false; fi
check "every lintian override is explained by a comment" awk '
  /^#/ { c = 1; next } /^[[:space:]]*$/ { c = 0; next }
  { if (!c) { print "no comment above: " $0; bad = 1 } }
  END { exit bad }' "$SRC/packaging/lintian-overrides"
[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
