package org.vantor.quillet.execution.security;

import java.security.GeneralSecurityException;
import java.security.Provider;
import java.security.Security;

/**
 * Turns the configured provider and key-manager names into the installed JSSE provider and the
 * key-manager algorithm it implements. The configuration may name the implementation classes
 * (which cannot be instantiated from outside their module) or the names JSSE itself uses.
 */
final class JsseNames {
    private JsseNames() {}

    static Provider provider(String configured) throws GeneralSecurityException {
        if (configured != null) {
            for (Provider provider : Security.getProviders()) {
                if (provider.getClass().getName().equals(configured) || provider.getName().equals(configured)) {
                    return provider;
                }
            }
        }
        throw new GeneralSecurityException("no installed security provider is " + configured);
    }

    static String keyManagerAlgorithm(Provider provider, String configured) throws GeneralSecurityException {
        if (configured != null) {
            for (Provider.Service service : provider.getServices()) {
                if (service.getType().equals("KeyManagerFactory")
                        && (service.getClassName().equals(configured) || service.getAlgorithm().equals(configured))) {
                    return service.getAlgorithm();
                }
            }
        }
        throw new GeneralSecurityException(
                "provider " + provider.getName() + " has no key manager " + configured);
    }
}
