package org.vantor.quillet.internal;

import java.io.File;
import java.net.URISyntaxException;
import java.security.CodeSource;

/**
 * Loads the system's native libraries for its Java classes.
 *
 * <p>A library is looked up, in order: in the directory named by the system
 * property {@code quillet.library.dir}; on {@code java.library.path}; and in
 * {@code ../lib} next to the directory of the jar that holds this class, which
 * is where an installed system keeps it ({@code <prefix>/java} and
 * {@code <prefix>/lib}). So a program run from an install tree needs no
 * options.
 */
public final class NativeLibraries {
    private NativeLibraries() {}

    /** Loads {@code lib<name>.so}; throws UnsatisfiedLinkError when it is nowhere. */
    public static void load(String name) {
        String mapped = System.mapLibraryName(name);
        String configured = System.getProperty("quillet.library.dir");
        if (configured != null && new File(configured, mapped).isFile()) {
            System.load(new File(configured, mapped).getAbsolutePath());
            return;
        }
        try {
            System.loadLibrary(name);
        } catch (UnsatisfiedLinkError notOnPath) {
            File installed = besideJar(mapped);
            if (installed == null) throw notOnPath;
            System.load(installed.getAbsolutePath());
        }
    }

    private static File besideJar(String mapped) {
        try {
            CodeSource source = NativeLibraries.class.getProtectionDomain().getCodeSource();
            if (source == null || source.getLocation() == null) return null;
            File jar = new File(source.getLocation().toURI());
            File library = new File(new File(jar.getAbsoluteFile().getParentFile().getParentFile(), "lib"), mapped);
            return library.isFile() ? library : null;
        } catch (URISyntaxException | SecurityException | IllegalArgumentException e) {
            return null;
        }
    }
}
