#!/usr/bin/env bash
# Builds both Debian packages, installs them with apt into a copy-on-write root of this Debian 12
# machine (an overlay over /, entered with chroot, so the machine itself is untouched), checks
# what they put in place and that the programs start, purges them and then compares the
# overlay's writable layer with the machine: nothing may be left but the package manager's own
# records and logs and the caches its triggers rebuild.
#   package-test.sh SOURCE_DIR BUILD_DIR
# Needs root (mount, chroot); exits 77 (skipped) without it.
set -uo pipefail
src=$1 build=$2
if ((EUID != 0)); then echo "skipped: needs root for mount and chroot"; exit 77; fi
if [[ "$(cut -d. -f1 /etc/debian_version 2>/dev/null)" != 12 ]]; then echo "skipped: not Debian 12"; exit 77; fi

work=$(mktemp -d)
root="$work/root" upper="$work/upper"
mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
die() { echo "FAIL: $*" >&2; exit 1; }

"$src/scripts/package" --build-dir "$build" --out "$work/debs" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log" >&2; die "scripts/package failed"; }
agent_deb=$(ls "$work"/debs/kovra_*.deb) server_deb=$(ls "$work"/debs/kovra-server_*.deb) ||
  die "scripts/package made no packages: $(ls "$work/debs")"

# What the packages declare.
depends=$(dpkg-deb --field "$agent_deb" Depends)
for needed in libc6 libgtk-3-0 libgstreamer1.0-0 gstreamer1.0-nice gstreamer1.0-plugins-bad; do
  grep -qE "(^|, )$needed( |,|$)" <<<"$depends" || fail "kovra does not depend on $needed: $depends"
done
grep -q "libhiredis" <<<"$(dpkg-deb --field "$server_deb" Depends)" || fail "kovra-server does not depend on libhiredis"
[[ "$(dpkg-deb --ctrl-tarfile "$server_deb" | tar -xO ./conffiles)" == /etc/kovra/rendezvous.conf ]] ||
  fail "kovra-server's conffiles is not /etc/kovra/rendezvous.conf"

mkdir -p "$upper" "$work/overlay-work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$upper,workdir=$work/overlay-work" "$root" || die "overlay mount failed"
mounted+=("$root")
for fs in proc sys dev; do
  mount --rbind "/$fs" "$root/$fs" && mount --make-rslave "$root/$fs" && mounted+=("$root/$fs") || die "cannot bind /$fs"
done
# The root's own /tmp and /run, so that nothing written there reaches the machine's.
for fs in tmp run; do mount -t tmpfs tmpfs "$root/$fs" && mounted+=("$root/$fs") || die "cannot mount /$fs"; done
cp "$agent_deb" "$server_deb" "$root/tmp/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }

in_root apt-get install -y "/tmp/$(basename "$agent_deb")" "/tmp/$(basename "$server_deb")" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; die "apt-get install failed"; }

version=$(dpkg-deb --field "$agent_deb" Version)
for program in kovra-agent kovra-viewer kovra-devtool kovra-rendezvous; do
  [[ "$(in_root "$program" --version 2>&1)" == "$program $version" ]] || fail "$program --version: $(in_root "$program" --version 2>&1)"
  in_root "$program" --help >/dev/null 2>&1 || fail "$program --help exits $?"
  in_root man -w "$program" >/dev/null 2>&1 || fail "no manual page for $program"
done
[[ -x "$root/usr/bin/kovra-loadtest" ]] && fail "kovra-loadtest is installed"
in_root desktop-file-validate /usr/share/applications/dev.kovra.agent.desktop || fail "the desktop entry is not valid"
for icon in scalable/apps/dev.kovra.agent.svg 16x16/apps/dev.kovra.agent.png 48x48/apps/dev.kovra.agent.png \
            256x256/apps/dev.kovra.agent.png; do
  [[ -s "$root/usr/share/icons/hicolor/$icon" ]] || fail "icon $icon is missing"
done
# A PNG's width and height are the big-endian words at bytes 16 and 20.
png_size=$(od -An -tx1 -j16 -N8 "$root/usr/share/icons/hicolor/48x48/apps/dev.kovra.agent.png" | tr -d ' \n')
[[ "$png_size" == 0000003000000030 ]] || fail "the 48 pixel icon is not 48 x 48 (IHDR $png_size)"
in_root getent passwd kovra | grep -q ':/nonexistent:/usr/sbin/nologin$' || fail "no system user kovra without home and shell"
unit=/lib/systemd/system/kovra-rendezvous.service
[[ -f "$root$unit" ]] || fail "no systemd unit"
for setting in User=kovra NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
               CapabilityBoundingSet=CAP_NET_BIND_SERVICE AmbientCapabilities=CAP_NET_BIND_SERVICE \
               EnvironmentFile=/etc/kovra/rendezvous.conf; do
  grep -qx "$setting" "$root$unit" || fail "the unit lacks $setting"
done
in_root systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || { cat "$work/verify.log" >&2; fail "systemd-analyze verify rejects the unit"; }
# The command line the unit builds from the settings file starts the server as its user.
exec_start=$(sed -n 's/^ExecStart=//p' "$root$unit")
in_root setpriv --reuid=kovra --regid=kovra --init-groups sh -c \
  "set -a; . /etc/kovra/rendezvous.conf; exec $exec_start --help" >/dev/null 2>&1 ||
  fail "the unit's command line with the default settings is refused"
# An administrator's certificate, which purge must leave.
mkdir -p "$root/etc/kovra/tls" && echo certificate >"$root/etc/kovra/tls/cert.pem"

in_root apt-get purge -y kovra kovra-server >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; die "apt-get purge failed"; }
[[ -f "$root/etc/kovra/tls/cert.pem" ]] || fail "purge removed the administrator's certificate"
rm -r "$root/etc/kovra/tls"
rmdir "$root/etc/kovra" 2>/dev/null

# Whatever the writable layer still holds must be bookkeeping, or equal to the machine's file.
for fs in tmp run; do umount "$root/$fs"; done
leftovers=$(cd "$upper" && find . -mindepth 1 \( \
    -path ./var/lib/dpkg -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log -o -path ./tmp -o -path ./run \
    -o -path ./var/lib/systemd/deb-systemd-helper-enabled \
    -o -path ./etc/passwd- -o -path ./etc/group- -o -path ./etc/shadow- -o -path ./etc/gshadow- -o -path ./etc/ld.so.cache \
    -o -name icon-theme.cache -o -path ./usr/share/applications/mimeinfo.cache \) -prune -o -print |
  while IFS= read -r path; do
    path=${path#./}
    if [[ -d "$upper/$path" && ! -L "$upper/$path" ]]; then
      [[ -d "/$path" ]] || echo "/$path (directory)"
    elif [[ -c "$upper/$path" ]]; then
      echo "/$path (removed from the machine)"
    elif [[ -L "$upper/$path" ]]; then
      [[ -L "/$path" && "$(readlink "/$path")" == "$(readlink "$upper/$path")" ]] || echo "/$path (link)"
    else
      cmp -s "$upper/$path" "/$path" || echo "/$path"
    fi
  done)
[[ -z "$leftovers" ]] || fail "left after purge: $leftovers"

((failures == 0)) && echo "installed, checked and purged kovra and kovra-server"
exit $((failures > 0))
