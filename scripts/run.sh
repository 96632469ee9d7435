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

# "run.sh keystore": a self-signed test keystore for the secure server
# (config/keystore.p12, its password in config/keystore.password, the
# certificate for koctl --cafile in config/keystore.pem). An existing one
# is kept.
if [ "${1:-}" = "keystore" ]; then
  config="$KOSERVER_HOME/config"
  if [ ! -e "$config/keystore.p12" ]; then
    (
      umask 077
      head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$config/keystore.password"
      # The password reaches keytool through its environment, never its
      # command line.
      export KO_KEYSTORE_SECRET="$(cat "$config/keystore.password")"
      keytool -genkeypair -alias koserver -keyalg EC -groupname secp256r1 \
        -dname "CN=localhost" -ext "SAN=dns:localhost,dns:$(hostname),ip:127.0.0.1" \
        -validity 365 -storetype PKCS12 -keystore "$config/keystore.p12" \
        -storepass:env KO_KEYSTORE_SECRET -keypass:env KO_KEYSTORE_SECRET
      keytool -exportcert -rfc -alias koserver -keystore "$config/keystore.p12" \
        -storepass:env KO_KEYSTORE_SECRET > "$config/keystore.pem"
      chmod 644 "$config/keystore.pem"
    )
  fi
  echo "run: test keystore $config/keystore.p12 (password in $config/keystore.password;"
  echo "run: certificate for koctl --tls --cafile in $config/keystore.pem)"
  echo "run: enable the secure server with the commented Security element of $config/serviceconfig.xml"
fi

# The embedded VM finds the secure server and the file server here.
export CLASSPATH="${CLASSPATH:-$KOSERVER_HOME/java/secureserver.jar:$KOSERVER_HOME/java/fileserver.jar}"
if [ -x "$KOSERVER_HOME/bin/koserver" ]; then
  echo "run: starting $KOSERVER_HOME/bin/koserver (configuration $KOSERVER_HOME/config)"
  exec "$KOSERVER_HOME/bin/koserver"
fi
echo "run: built and installed into $KOSERVER_HOME; the daemon is not part of this build yet"
