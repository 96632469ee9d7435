package org.vantor.quillet.execution.security;

import java.io.File;
import java.io.IOException;
import java.net.InetAddress;
import java.net.Socket;
import java.net.SocketException;
import java.security.KeyStore;
import java.security.Provider;
import java.util.concurrent.Semaphore;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLServerSocket;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManagerFactory;
import org.vantor.quillet.internal.collection.framework.ConnectionHandlerImpl;

/**
 * The daemon's TLS server. Each client that completes the handshake becomes a client of the
 * daemon, which speaks its binary protocol over the connection. The daemon allocates this object
 * without running a constructor, so nothing here relies on field initialisers.
 */
public class SecureServer {
    /** How long a client may take to complete the handshake. */
    private static final int HANDSHAKE_TIMEOUT_MS = 10000;
    /** Handshakes under way at once; further clients are closed at once. */
    private static final int MAX_HANDSHAKES = 64;

    private volatile Semaphore handshakes;

    private volatile SSLServerSocket serverSocket;
    private volatile boolean quitting;

    public void init(ISecureServerParameters parameters) throws Exception {
        Provider provider = JsseNames.provider(parameters.getSecurityProvider());
        String algorithm = JsseNames.keyManagerAlgorithm(provider, parameters.getKeystoreManager());
        String password = parameters.getKeystorePassword();
        char[] secret = password != null ? password.toCharArray() : new char[0];
        KeyStore keystore = KeyStore.getInstance(new File(parameters.getKeystoreFile()), secret);

        KeyManagerFactory keys = KeyManagerFactory.getInstance(algorithm, provider);
        keys.init(keystore, secret);
        // Client certificates are checked against the certificates the keystore trusts.
        TrustManagerFactory trust = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
        trust.init(keystore);
        SSLContext context = SSLContext.getInstance("TLS", provider);
        context.init(keys.getKeyManagers(), trust.getTrustManagers(), null);

        String listen = System.getenv("KO_LISTEN_ADDRESS");
        InetAddress address = listen != null && !listen.isEmpty() ? InetAddress.getByName(listen) : null;
        SSLServerSocket socket = (SSLServerSocket) context.getServerSocketFactory().createServerSocket();
        try {
            socket.setReuseAddress(true);
            socket.bind(new java.net.InetSocketAddress(address, parameters.getPort()), 100);
            socket.setNeedClientAuth(parameters.isClientAuthenticationRequired());
            String[] suites = parameters.getCipherSuites();
            String[] protocols = parameters.getProtocols();
            if (suites != null && suites.length > 0) {
                socket.setEnabledCipherSuites(suites);
            }
            if (protocols != null && protocols.length > 0) {
                socket.setEnabledProtocols(protocols);
            }
        } catch (IOException | RuntimeException e) {
            socket.close();
            throw e;
        }
        handshakes = new Semaphore(MAX_HANDSHAKES);
        serverSocket = socket;
    }

    /** Accepts clients until quit; returns at once when init did not succeed. */
    public void run() {
        SSLServerSocket socket = serverSocket;
        if (socket == null) {
            System.err.println("secure server: not initialised, no secure clients are served");
            return;
        }
        while (!quitting) {
            Socket accepted;
            try {
                accepted = socket.accept();
            } catch (IOException e) {
                if (quitting || socket.isClosed()) {
                    break;
                }
                continue;
            }
            SSLSocket client = (SSLSocket) accepted;
            Semaphore slots = handshakes;
            if (!slots.tryAcquire()) {
                closeQuietly(client);
                continue;
            }
            Thread handshake = new Thread(() -> {
                try {
                    admit(client);
                } finally {
                    slots.release();
                }
            }, "secure-server-handshake");
            handshake.setDaemon(true);
            handshake.start();
        }
    }

    /** Stops accepting clients; run returns. Connections already handed over stay. */
    public void quit() {
        quitting = true;
        SSLServerSocket socket = serverSocket;
        if (socket != null) {
            try {
                socket.close();
            } catch (IOException ignored) {
                // closing anyway
            }
        }
    }

    private static void admit(SSLSocket client) {
        try {
            client.setSoTimeout(HANDSHAKE_TIMEOUT_MS);
            client.startHandshake();
            client.setSoTimeout(0);
            client.setKeepAlive(true);
            client.setTcpNoDelay(true);
        } catch (IOException e) {
            // A client that cannot complete the handshake (no trusted certificate, no common
            // cipher suite, not TLS at all) is refused here.
            closeQuietly(client);
            return;
        }
        try {
            ConnectionHandlerImpl.handle(client);
        } catch (SocketException e) {
            closeQuietly(client);
        }
    }

    private static void closeQuietly(Socket socket) {
        try {
            socket.close();
        } catch (IOException ignored) {
            // nothing more to do
        }
    }
}
