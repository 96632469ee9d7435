import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;

// Defines every class below a directory in a loader of its own, child first,
// and links it (getDeclaredMethods links the class, which runs the
// verifier). Prints "verified=N unresolved=M bad=K"; a VerifyError or a
// ClassFormatError counts as bad, a missing dependency as unresolved.
public class VerifyAll {
    public static void main(String[] args) throws Exception {
        Path root = Paths.get(args[0]);
        List<String> names = new ArrayList<>();
        try (Stream<Path> s = Files.walk(root)) {
            s.filter(p -> p.toString().endsWith(".class")).forEach(p -> {
                String r = root.relativize(p).toString();
                names.add(r.substring(0, r.length() - 6).replace('/', '.'));
            });
        }
        ClassLoader loader = new ClassLoader(VerifyAll.class.getClassLoader()) {
            @Override
            protected Class<?> loadClass(String n, boolean resolve) throws ClassNotFoundException {
                synchronized (getClassLoadingLock(n)) {
                    Class<?> c = findLoadedClass(n);
                    if (c != null) return c;
                    Path p = root.resolve(n.replace('.', '/') + ".class");
                    if (!Files.exists(p)) return super.loadClass(n, resolve);
                    try {
                        byte[] b = Files.readAllBytes(p);
                        return defineClass(n, b, 0, b.length);
                    } catch (java.io.IOException e) {
                        throw new ClassNotFoundException(n, e);
                    }
                }
            }
        };
        int verified = 0, unresolved = 0, bad = 0;
        for (String n : names) {
            if (n.endsWith("module-info") || n.endsWith("package-info")) continue;
            try {
                Class.forName(n, false, loader).getDeclaredMethods();
                verified++;
            } catch (VerifyError | ClassFormatError e) {
                if (bad++ < 20) System.out.println("BAD " + n + ": " + e);
            } catch (LinkageError | ClassNotFoundException e) {
                unresolved++;
            }
        }
        System.out.println("verified=" + verified + " unresolved=" + unresolved + " bad=" + bad);
    }
}
