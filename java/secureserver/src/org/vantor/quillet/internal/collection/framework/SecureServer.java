package org.vantor.quillet.internal.collection.framework;

import org.vantor.quillet.execution.security.ISecureServerParameters;

/**
 * The secure server's parameters as the daemon sets them from its configuration. The daemon
 * allocates this object without running a constructor: every field starts at its default.
 */
public class SecureServer implements ISecureServerParameters {
    private boolean clientAuthenticationRequired;
    private int port;
    private String keystoreFile;
    private String keystorePassword;
    private String[] cipherSuites;
    private String[] protocols;
    private String securityProvider;
    private String keystoreManager;

    public void setClientAuthenticationRequired(boolean required) {
        clientAuthenticationRequired = required;
    }

    public void setPort(int port) {
        this.port = port;
    }

    public void setKeystoreFile(String file) {
        keystoreFile = file;
    }

    public void setKeystorePassword(String password) {
        keystorePassword = password;
    }

    public void setCipherSuites(String[] suites) {
        cipherSuites = suites != null ? suites.clone() : null;
    }

    public void setProtocols(String[] protocols) {
        this.protocols = protocols != null ? protocols.clone() : null;
    }

    public void setSecurityProvider(String provider) {
        securityProvider = provider;
    }

    public void setKeystoreManager(String manager) {
        keystoreManager = manager;
    }

    @Override
    public boolean isClientAuthenticationRequired() {
        return clientAuthenticationRequired;
    }

    @Override
    public int getPort() {
        return port;
    }

    @Override
    public String getKeystoreFile() {
        return keystoreFile;
    }

    @Override
    public String getKeystorePassword() {
        return keystorePassword;
    }

    @Override
    public String[] getCipherSuites() {
        return cipherSuites != null ? cipherSuites.clone() : null;
    }

    @Override
    public String[] getProtocols() {
        return protocols != null ? protocols.clone() : null;
    }

    @Override
    public String getSecurityProvider() {
        return securityProvider;
    }

    @Override
    public String getKeystoreManager() {
        return keystoreManager;
    }

    @Override
    public String toString() {
        // Never shows the password.
        return "SecureServer parameters port=" + port + " keystore=" + keystoreFile;
    }
}
