# Sourced by run.sh and test.sh: installs what is missing from Debian's packages.
PELMO_PACKAGES=(
  build-essential cmake ninja-build pkg-config git python3 ccache
  qt6-base-dev qt6-multimedia-dev libqt6multimedia6 qt6-qpa-plugins
  libftdi1-dev libusb-1.0-0-dev libssl-dev libpng-dev libxml2-dev nlohmann-json3-dev
  libsqlite3-dev libpq-dev postgresql
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-format clang-tidy
  xvfb xauth x11-utils xdotool imagemagick
  pulseaudio pulseaudio-utils sox
  lintian desktop-file-utils man-db groff-base bash-completion util-linux udev
  libarchive-zip-perl
  g++-mingw-w64-x86-64-posix wine wine64 nsis
)

pelmo_install_deps() {
  local missing=()
  local pkg
  for pkg in "${PELMO_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}
