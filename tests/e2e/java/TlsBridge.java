import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.security.KeyStore;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManagerFactory;

/**
 * A Java TLS client for the tests: connects to host:port over TLS, trusting only the certificate
 * in the given PEM file, and relays the bytes of one plain local connection to it and back. Prints
 * "listening PORT" once ready, "connected" after the handshake, "refused MESSAGE" when it fails.
 *
 * usage: TlsBridge host port certificate.pem
 */
public final class TlsBridge {
    private TlsBridge() {}

    public static void main(String[] arguments) throws Exception {
        String host = arguments[0];
        int port = Integer.parseInt(arguments[1]);
        KeyStore trusted = KeyStore.getInstance(KeyStore.getDefaultType());
        trusted.load(null, null);
        try (InputStream pem = new FileInputStream(arguments[2])) {
            X509Certificate certificate =
                    (X509Certificate) CertificateFactory.getInstance("X.509").generateCertificate(pem);
            trusted.setCertificateEntry("daemon", certificate);
        }
        TrustManagerFactory trust = TrustManagerFactory.getInstance(TrustManagerFactory.getDefaultAlgorithm());
        trust.init(trusted);
        SSLContext context = SSLContext.getInstance("TLS");
        context.init(null, trust.getTrustManagers(), null);

        try (ServerSocket local = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            System.out.println("listening " + local.getLocalPort());
            System.out.flush();
            try (Socket plain = local.accept();
                    SSLSocket secure = (SSLSocket) context.getSocketFactory().createSocket(host, port)) {
                try {
                    secure.startHandshake();
                } catch (IOException e) {
                    System.out.println("refused " + e.getMessage());
                    return;
                }
                System.out.println("connected");
                System.out.flush();
                Thread up = new Thread(() -> copy(plain, secure));
                up.setDaemon(true);
                up.start();
                copy(secure, plain);
            }
        }
    }

    private static void copy(Socket from, Socket to) {
        byte[] buffer = new byte[65536];
        try {
            InputStream in = from.getInputStream();
            OutputStream out = to.getOutputStream();
            for (int got; (got = in.read(buffer)) > 0;) {
                out.write(buffer, 0, got);
                out.flush();
            }
        } catch (IOException e) {
            // the other side went away
        }
        try {
            to.shutdownOutput();
        } catch (IOException | UnsupportedOperationException e) {
            // already closed
        }
    }
}
