package ko.tracework;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.util.function.IntSupplier;

/** A class loader that defines Plugin itself instead of delegating. */
public final class PluginLoader extends ClassLoader {
    private static final String NAME = "ko.tracework.Plugin";

    private PluginLoader() {
        super(PluginLoader.class.getClassLoader());
    }

    @Override
    protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
        if (!NAME.equals(name))
            return super.loadClass(name, resolve);
        synchronized (getClassLoadingLock(name)) {
            Class<?> c = findLoadedClass(name);
            if (c == null) {
                byte[] bytes = classBytes();
                c = defineClass(name, bytes, 0, bytes.length);
            }
            return c;
        }
    }

    private static byte[] classBytes() throws ClassNotFoundException {
        try (InputStream in = PluginLoader.class.getResourceAsStream("Plugin.class")) {
            if (in == null)
                throw new ClassNotFoundException(NAME);
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            in.transferTo(out);
            return out.toByteArray();
        } catch (IOException e) {
            throw new ClassNotFoundException(NAME, e);
        }
    }

    /** Runs Plugin.getAsInt in an instance of the isolated class. */
    public static int runIsolated() throws Exception {
        Class<?> c = new PluginLoader().loadClass(NAME);
        if (c.getClassLoader() == PluginLoader.class.getClassLoader())
            throw new IllegalStateException("Plugin was not isolated");
        IntSupplier s = (IntSupplier) c.getDeclaredConstructor().newInstance();
        return s.getAsInt();
    }
}
