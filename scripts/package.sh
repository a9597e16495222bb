#!/usr/bin/env bash
# Release packages of the static agent for OpenWrt: for each architecture
# whose static executable has been built, an .ipk (opkg: OpenWrt 23.05, 24.10)
# and an .apk (apk-tools 3: OpenWrt 25.12), with the package's init script,
# UCI file, sysupgrade keep list, ubus ACL and capabilities file.
#
#   scripts/package.sh                 every architecture that has an executable
#   scripts/package.sh --arch x86_64   only the ones named (repeatable)
#   --version 0.2.0-r2                 another version than the Makefile's
#   --files DIR                        the package's files from DIR (default
#                                      packaging/openwrt/openwrt-agent/files)
#   --out DIR                          output folder (default build/packages)
#
# Executables: build/static (x86_64), build/mipsel-static (mipsel_24kc),
# build/mips-static (mips_24kc), as the presets of the same names build them.
# Output: DIR/<arch>/openwrt-agent_<version>_<arch>.ipk and
# DIR/<arch>/openwrt-agent-<version>.apk, the names OpenWrt's buildroot gives
# them, and DIR/sha256sums.
#
# The control data is what OpenWrt's buildroot writes for the SDK package
# (include/package-pack.mk): name, version, release, licence, maintainer,
# URL, section, the service user (USERID, as Require-User) and the
# description are read from packaging/openwrt/openwrt-agent/Makefile, so that
# both packages say the same. The package scripts are the ones the buildroot
# generates: default_postinst / default_prerm of /lib/functions.sh for opkg,
# and for apk the post-install, post-upgrade and pre-deinstall scripts with
# the user list, file list and conffiles under /lib/apk/packages/.
#
# The one dependency is ca-bundle: the executable is static and needs nothing
# else, but it reads the system's CA roots unless ca_cert_path is set.
#
# Reproducible: owners are 0:0, entries sorted, and every time stamp is
# SOURCE_DATE_EPOCH, by default the commit time of HEAD. The .apk is made by
# the real `apk mkpkg` of apk-tools 3 from scripts/openwrt-userland.sh (or
# APK=/path/to/apk), unsigned: OpenWrt signs its feeds' index, not the
# packages, so a copied package installs with --allow-untrusted.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
pkgdir="$here/packaging/openwrt/openwrt-agent"
makefile="$pkgdir/Makefile"
files="$pkgdir/files"
out="$here/build/packages"
version=""
arches=()

die() { echo "package: $*" >&2; exit 1; }

while (($#)); do
  case "$1" in
    --arch) arches+=("${2:?--arch needs a value}"); shift 2 ;;
    --version) version="${2:?--version needs a value}"; shift 2 ;;
    --files) files="$(cd "${2:?--files needs a value}" && pwd)"; shift 2 ;;
    --out) out="${2:?--out needs a value}"; shift 2 ;;
    -h | --help) sed -n '2,36p' "$0"; exit 0 ;;
    *) die "unknown argument $1" ;;
  esac
done
((${#arches[@]})) || arches=(mipsel_24kc mips_24kc x86_64)

# OpenWrt architecture -> the static build's executable.
declare -A executable=(
  [x86_64]="$here/build/static/agents/openwrt/openwrt-agent"
  [mipsel_24kc]="$here/build/mipsel-static/agents/openwrt/openwrt-agent"
  [mips_24kc]="$here/build/mips-static/agents/openwrt/openwrt-agent"
)

# --- the package's fields, from the SDK Makefile ------------------------------
# A variable assigned with := (first assignment, leading blanks allowed).
mkvar() {
  sed -n "s/^[[:space:]]*$1:=//p" "$makefile" | head -1
}
pkg_name="$(mkvar PKG_NAME)"
pkg_version="$(mkvar PKG_VERSION)"
pkg_release="$(mkvar PKG_RELEASE)"
license="$(mkvar PKG_LICENSE)"
license_files="$(mkvar PKG_LICENSE_FILES)"
maintainer="$(mkvar PKG_MAINTAINER)"
section="$(mkvar SECTION)"
url="$(mkvar URL)"
userid="$(mkvar USERID)"
# The description as the Makefile writes it, one line per line, indented.
description="$(sed -n "/^define Package\/$pkg_name\/description/,/^endef/{/^define/d;/^endef/d;p}" "$makefile")"
# The package's own postinst, as make would expand it ($$ is $).
pkg_postinst="$(sed -n "/^define Package\/$pkg_name\/postinst/,/^endef/{/^define/d;/^endef/d;p}" "$makefile" |
  sed 's/\$\$/$/g')"
[ -n "$pkg_postinst" ] || die "no Package/$pkg_name/postinst in $makefile"
for v in pkg_name pkg_version pkg_release license maintainer section url userid description; do
  [ -n "${!v}" ] || die "no $v in $makefile"
done
# OpenWrt since 24.10 writes the release as -rN, which apk requires and opkg
# compares the same way.
version="${version:-$pkg_version-r$pkg_release}"
[[ "$version" =~ ^[0-9][0-9A-Za-z.+~]*-r[0-9]+$ ]] || die "version $version is not <version>-r<release>"
# What the buildroot writes as Source: the package's folder in the feed
# ("agent" in the SDK's feeds.conf, as packaging/openwrt/README.md sets it up).
source_path="feeds/agent/$pkg_name"
conffiles="/etc/config/$pkg_name"

for f in openwrt-agent.init openwrt-agent.config openwrt-agent.keep openwrt-agent.acl.json \
  openwrt-agent.capabilities.json; do
  [ -f "$files/$f" ] || die "missing $files/$f"
done

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$here" log -1 --format=%ct 2>/dev/null || true)"
  [ -n "$SOURCE_DATE_EPOCH" ] || die "no git history: set SOURCE_DATE_EPOCH"
fi
export SOURCE_DATE_EPOCH

apk="${APK:-}"
if [ -z "$apk" ]; then
  prefix="$("$here/scripts/openwrt-userland.sh")" || die "OpenWrt's userland (apk) could not be built: scripts/openwrt-userland.sh"
  apk="$prefix/bin/apk"
fi
[ -x "$apk" ] || die "no apk at $apk"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
umask 022

# Every time stamp and owner fixed, entries in name order, gzip without a
# name or time: the same inputs give the same bytes.
tar_gz() { # OUTPUT DIR ENTRY...
  local output="$1" dir="$2"
  shift 2
  tar -C "$dir" --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@$SOURCE_DATE_EPOCH" -cf - "$@" | gzip -n >"$output"
}

# The installed tree: the same paths and modes as the Makefile's install
# recipe.
stage_tree() { # DIR ARCH
  local root="$1" arch="$2"
  install -d -m 0755 "$root/usr/sbin" "$root/etc/init.d" "$root/etc/config" \
    "$root/lib/upgrade/keep.d" "$root/usr/share/acl.d" "$root/etc/capabilities"
  install -m 0755 "${executable[$arch]}" "$root/usr/sbin/$pkg_name"
  install -m 0755 "$files/openwrt-agent.init" "$root/etc/init.d/$pkg_name"
  # 0600: the file holds the API key.
  install -m 0600 "$files/openwrt-agent.config" "$root/etc/config/$pkg_name"
  install -m 0644 "$files/openwrt-agent.keep" "$root/lib/upgrade/keep.d/$pkg_name"
  install -m 0644 "$files/openwrt-agent.acl.json" "$root/usr/share/acl.d/$pkg_name.json"
  install -m 0644 "$files/openwrt-agent.capabilities.json" "$root/etc/capabilities/$pkg_name.json"
}

# --- .ipk, as scripts/ipkg-build makes it -------------------------------------
build_ipk() { # ARCH OUTDIR
  local arch="$1" dest="$2" d="$work/ipk-$1"
  stage_tree "$d/data" "$arch"
  mkdir -p "$d/CONTROL"
  tar_gz "$d/data.tar.gz" "$d/data" .
  # ipkg-build's Installed-Size: the bytes of data.tar.gz.
  local installed_size
  installed_size="$(stat -c %s "$d/data.tar.gz")"
  {
    echo "Package: $pkg_name"
    echo "Version: $version"
    echo "Depends: ca-bundle"
    echo "Source: $source_path"
    echo "SourceName: $pkg_name"
    echo "License: $license"
    [ -z "$license_files" ] || echo "LicenseFiles: $license_files"
    echo "Section: $section"
    echo "Require-User: $userid"
    echo "SourceDateEpoch: $SOURCE_DATE_EPOCH"
    echo "URL: $url"
    echo "Maintainer: $maintainer"
    echo "Architecture: $arch"
    echo "Installed-Size: $installed_size"
    printf 'Description: '
    echo "$description" | sed -e 's,^[[:space:]]*, ,g'
  } >"$d/CONTROL/control"
  echo "$conffiles" >"$d/CONTROL/conffiles"
  # The scripts package-pack.mk writes for every package: OpenWrt's own
  # functions enable the init script, create the Require-User user and group
  # (postinst) and disable the init script (prerm).
  cat >"$d/CONTROL/postinst" <<'EOF'
#!/bin/sh
[ "${IPKG_NO_SCRIPT}" = "1" ] && exit 0
[ -s ${IPKG_INSTROOT}/lib/functions.sh ] || exit 0
. ${IPKG_INSTROOT}/lib/functions.sh
default_postinst $0 $@
EOF
  cat >"$d/CONTROL/prerm" <<'EOF'
#!/bin/sh
[ -s ${IPKG_INSTROOT}/lib/functions.sh ] || exit 0
. ${IPKG_INSTROOT}/lib/functions.sh
default_prerm $0 $@
EOF
  # The package's own postinst (the Makefile's Package/openwrt-agent/postinst),
  # which default_postinst runs before it enables and starts the service.
  printf '%s\n' "$pkg_postinst" >"$d/CONTROL/postinst-pkg"
  chmod 0644 "$d/CONTROL/control" "$d/CONTROL/conffiles"
  chmod 0755 "$d/CONTROL/postinst" "$d/CONTROL/prerm" "$d/CONTROL/postinst-pkg"
  tar_gz "$d/control.tar.gz" "$d/CONTROL" .
  echo "2.0" >"$d/debian-binary"
  # The outer archive is a gzipped tar, as OpenWrt's ipkg-build writes it
  # (opkg reads that and Debian's ar form alike).
  tar_gz "$dest/${pkg_name}_${version}_${arch}.ipk" "$d" ./debian-binary ./data.tar.gz ./control.tar.gz
}

# --- .apk, as package-pack.mk calls apk mkpkg ---------------------------------
build_apk() { # ARCH OUTDIR
  local arch="$1" dest="$2" d="$work/apk-$1"
  local root="$d/root" meta="$d/root/lib/apk/packages"
  stage_tree "$root" "$arch"
  install -d -m 0755 "$meta"
  # /lib/functions.sh's add_group_and_user reads the users to create from
  # here (opkg keeps them in the control file's Require-User).
  echo "$userid" >"$meta/$pkg_name.rusers"
  # default_postinst and default_prerm find the init scripts in the file list.
  (cd "$root" && find . \( -type f -o -type l \) -printf '/%P\n' | LC_ALL=C sort) >"$d/list"
  mv "$d/list" "$meta/$pkg_name.list"
  # sysupgrade's list of configuration files, and their shipped checksums, by
  # which it tells a changed file from the package's own.
  echo "$conffiles" >"$meta/$pkg_name.conffiles"
  local f
  for f in $conffiles; do
    echo "$f $(sha256sum <"$root$f" | cut -d' ' -f1)"
  done >"$meta/$pkg_name.conffiles_static"
  chmod 0644 "$meta"/*
  find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

  local head='#!/bin/sh'
  local postinst_body
  postinst_body="$(cat <<EOF
[ "\${IPKG_NO_SCRIPT}" = "1" ] && exit 0
[ -s \${IPKG_INSTROOT}/lib/functions.sh ] || exit 0
. \${IPKG_INSTROOT}/lib/functions.sh
export root="\${IPKG_INSTROOT}"
export pkgname="$pkg_name"
add_group_and_user
$(sed '1d; /^exit 0$/d' <<<"$pkg_postinst")
default_postinst
EOF
)"
  printf '%s\n%s\n' "$head" "$postinst_body" >"$d/post-install"
  printf '%s\nexport PKG_UPGRADE=1\n%s\n' "$head" "$postinst_body" >"$d/post-upgrade"
  cat >"$d/pre-deinstall" <<EOF
#!/bin/sh
[ -s \${IPKG_INSTROOT}/lib/functions.sh ] || exit 0
. \${IPKG_INSTROOT}/lib/functions.sh
export root="\${IPKG_INSTROOT}"
export pkgname="$pkg_name"
default_prerm
EOF
  # apk's description is one line: the buildroot passes it through $(strip).
  local apk_description
  apk_description="$(tr -s '[:space:]' ' ' <<<"$description" | sed 's/^ //; s/ $//')"
  "$apk" mkpkg \
    --info "name:$pkg_name" \
    --info "version:$version" \
    --info "description:$apk_description" \
    --info "arch:$arch" \
    --info "license:$license" \
    --info "origin:$source_path" \
    --info "url:$url" \
    --info "maintainer:$maintainer" \
    --script "post-install:$d/post-install" \
    --script "post-upgrade:$d/post-upgrade" \
    --script "pre-deinstall:$d/pre-deinstall" \
    --info "depends:ca-bundle" \
    --files "$root" \
    --output "$dest/$pkg_name-$version.apk"
}

mkdir -p "$out"
built=()
for arch in "${arches[@]}"; do
  [ -n "${executable[$arch]:-}" ] || die "unknown architecture $arch (mipsel_24kc, mips_24kc, x86_64)"
  if [ ! -x "${executable[$arch]}" ]; then
    echo "package: skipping $arch: no executable at ${executable[$arch]#"$here/"}"
    continue
  fi
  dest="$out/$arch"
  mkdir -p "$dest"
  rm -f "$dest/${pkg_name}_"*"_$arch.ipk" "$dest/$pkg_name-"*.apk
  build_ipk "$arch" "$dest"
  build_apk "$arch" "$dest"
  built+=("$dest/${pkg_name}_${version}_${arch}.ipk" "$dest/$pkg_name-$version.apk")
done
((${#built[@]})) || die "no executable found; build the static presets first"

(cd "$out" && sha256sum -- */"${pkg_name}_"*.ipk */"$pkg_name-"*.apk) >"$out/sha256sums"
for f in "${built[@]}"; do
  printf 'package: %s (%s bytes)\n' "${f#"$here/"}" "$(stat -c %s "$f")"
done
