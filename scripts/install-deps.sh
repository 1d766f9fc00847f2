#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, when it is missing.
# As root it runs apt-get itself; otherwise it prints the one command to run.
set -euo pipefail

packages=(
  build-essential cmake ccache pkg-config
  # The build-time generators (the user library's exported functions).
  python3
  libssl-dev
  # The cipher library's command-line tool: the messaging tests' peer for the encrypted envelope.
  openssl
  libpoco-dev
  libboost-dev libboost-filesystem-dev libboost-iostreams-dev libboost-program-options-dev libboost-system-dev
  # The local websocket link: header-only, over Boost.Asio with OpenSSL.
  libwebsocketpp-dev
  libjsoncpp-dev
  # The media report of the file metadata requests: loaded at run time by its soname.
  libmediainfo0v5
  libexpat1-dev
  clang libclang-rt-14-dev
  zlib1g-dev
  duktape-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # The benchmarks only: the response-body benchmark reads the same body with libcurl as its peer.
  libcurl4-openssl-dev
  # The benchmarks only: the folder monitor's benchmark runs inotifywait on the same tree as its peer.
  inotify-tools
  # The launcher's tests check the desktop shortcuts it writes with desktop-file-validate.
  desktop-file-utils
  # The browser server's page test runs its handshake in headless Chromium.
  chromium
  # The whole-product run brings loopback up in its network namespace of its own (ip; unshare is in
  # util-linux).
  iproute2 util-linux
  # As root the whole-product run makes and removes a throw-away account of its own (useradd, userdel).
  passwd
)

bash "$(dirname "${BASH_SOURCE[0]}")/install-packages.sh" "${packages[@]}"
