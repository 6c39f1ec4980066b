# Shared by the set-up scripts (source it; it only defines functions): installs the Debian
# packages that are missing, and adds deb-src entries for `apt-get source`.

# apt_install PACKAGE...: installs those not installed yet; root is needed only then.
apt_install() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (run as root to install): ${missing[*]}" >&2
    return 1
  fi
  echo "installing: ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# apt_enable_sources NAME: when apt has no deb-src entry, adds one (a copy of the binary
# entries) as /etc/apt/sources.list.d/NAME.sources or NAME.list.
apt_enable_sources() {
  grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/ && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "apt-get source needs a deb-src entry (run as root to add one)" >&2
    return 1
  fi
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "/etc/apt/sources.list.d/$1.sources"
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "/etc/apt/sources.list.d/$1.list"
  fi
  apt-get update -qq
}
