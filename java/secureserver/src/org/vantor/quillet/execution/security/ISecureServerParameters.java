package org.vantor.quillet.execution.security;

/** What the secure server is set up with: the daemon fills it from its configuration. */
public interface ISecureServerParameters {
    /** True when every client must present a certificate the keystore trusts. */
    boolean isClientAuthenticationRequired();

    /** The TCP port the server listens on. */
    int getPort();

    /** Path of the keystore holding the server's key and certificate (and trusted client certificates). */
    String getKeystoreFile();

    /** Password of the keystore and of its key. */
    String getKeystorePassword();

    /** Cipher suites to enable, or null for the provider's defaults. */
    String[] getCipherSuites();

    /** Protocols to enable, or null for the provider's defaults. */
    String[] getProtocols();

    /** The security provider: its class name (sun.security.ssl.SunJSSE) or its name (SunJSSE). */
    String getSecurityProvider();

    /** The key manager: the class name of a KeyManagerFactory implementation, or its algorithm name. */
    String getKeystoreManager();
}
