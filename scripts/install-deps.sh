#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, run and test the server; with the
# argument "demo", only those that build the server and run the demo (scripts/demo.sh).
# Safe to run again; needs root.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
case "${1:-all}" in all | demo) ;; *) echo "usage: $0 [demo]" >&2; exit 2 ;; esac

PACKAGES=(
  # build
  g++ cmake ninja-build pkg-config ccache
  libboost1.81-dev nlohmann-json3-dev zlib1g-dev
  firebird-dev libfbclient2
  qt6-base-dev libcups2-dev libssl-dev openssl libfreetype-dev
  # database server and tools
  firebird3.0-server firebird3.0-utils
  # printing (the demo's own spooler), the layouts' font, the window's texts
  cups-daemon cups-client fonts-liberation2
  qt6-translations-l10n  # Qt's own texts (buttons, menus) in Portuguese
  # the Brazilian format, the demo's first call, ss (free ports, the spooler's process)
  locales curl iproute2
)
if [ "${1:-all}" = all ]; then
  PACKAGES+=(
    clang-format clang libclang-rt-14-dev libgtest-dev
    cups  # the socket, usb, lpd, serial and parallel backends of real (thermal) printers
    poppler-utils fonts-wine fonts-open-sans xvfb xauth trayer x11-apps
    # the benchmark client
    wrk
    # the Debian package: dependencies from the binary (dpkg-shlibdeps, file), its checks
    # (lintian; systemd-analyze for the unit, systemd is not started)
    dpkg-dev file lintian systemd
    # the monitoring tests: promtool checks the metrics, the status page is read in
    # headless chromium (driven from node by playwright-core, tests/web)
    prometheus chromium
  )
  # Node and npm: Debian's, unless a node with its npm is installed already.
  if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Locales for number and date formats (Brazilian and a "." decimal one).
need_gen=0
for loc in pt_BR.UTF-8 en_US.UTF-8; do
  if ! locale -a 2>/dev/null | grep -qi "^${loc%.UTF-8}.utf8$"; then
    sed -i "s/^# *\(${loc} UTF-8\)/\1/" /etc/locale.gen
    need_gen=1
  fi
done
if ((need_gen)); then locale-gen >/dev/null; fi

# The browser driver of the web page tests, as the lock file pins it; the browser is
# Debian's chromium, never a download.
if [ "${1:-all}" = all ] && [ -f "$(dirname "$0")/../tests/web/package-lock.json" ]; then
  (cd "$(dirname "$0")/../tests/web" &&
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
