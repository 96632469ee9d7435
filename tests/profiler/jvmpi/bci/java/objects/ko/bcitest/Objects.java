package ko.bcitest;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.ObjectInputStream;
import java.io.ObjectOutputStream;
import java.io.Serializable;
import java.util.ArrayList;
import java.util.List;

/**
 * Objects made every way a program makes them: a chain of two constructors
 * of this package's classes, reflection, clone and deserialisation (no
 * constructor of ours runs), arrays of both kinds made here, and objects
 * that the collector frees. Each object is then used as a receiver.
 */
public final class Objects {
    private Objects() {}

    static class Base {
        final int v;

        Base(int v) {
            this.v = v;
        }

        int value() {
            return v;
        }
    }

    static final class Derived extends Base {
        Derived() {
            super(7);
        }
    }

    static final class Sheep implements Cloneable, Serializable {
        private static final long serialVersionUID = 1L;
        int wool = 3;

        Sheep copy() throws CloneNotSupportedException {
            return (Sheep) clone();
        }

        int wool() {
            return wool;
        }
    }

    static int arrays() {
        int[] ints = new int[16];
        Sheep[] flock = new Sheep[4];
        long[][] grid = new long[2][3];
        return ints.length + flock.length + grid[1].length;
    }

    static Sheep thaw(Sheep s) throws Exception {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        try (ObjectOutputStream out = new ObjectOutputStream(bytes)) {
            out.writeObject(s);
        }
        try (ObjectInputStream in = new ObjectInputStream(new ByteArrayInputStream(bytes.toByteArray()))) {
            return (Sheep) in.readObject();
        }
    }

    static int garbage() {
        int sum = 0;
        for (int i = 0; i < 200; ++i) sum += new Base(i).value();
        return sum;
    }

    public static void main(String[] args) throws Exception {
        int sum = new Derived().value();
        Sheep dolly = Sheep.class.getDeclaredConstructor().newInstance();
        sum += dolly.wool();
        sum += dolly.copy().wool();
        sum += thaw(dolly).wool();
        sum += arrays();
        sum += garbage();
        List<Object> keep = new ArrayList<>();
        keep.add(dolly);
        System.gc();
        System.gc();
        System.out.println("sum=" + sum + " kept=" + keep.size());
    }
}
