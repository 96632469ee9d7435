#!/usr/bin/env bash
# Builds and installs the system into build/install, then runs the daemon
# (koserver) in the foreground with the bundled sample configuration.
# Installs any missing Debian package first. Ctrl-C ends it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$KO_ROOT"

ko_install_packages
ko_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKO_BUILD_TESTS=OFF -DKO_BUILD_BENCH=OFF
cmake --install build --prefix "$KO_ROOT/build/install" >/dev/null

export KOSERVER_HOME="$KO_ROOT/build/install"
if [ -x "$KOSERVER_HOME/bin/koserver" ]; then
  echo "run: starting $KOSERVER_HOME/bin/koserver (configuration $KOSERVER_HOME/config)"
  exec "$KOSERVER_HOME/bin/koserver"
fi
echo "run: built and installed into $KOSERVER_HOME; the daemon is not part of this build yet"
