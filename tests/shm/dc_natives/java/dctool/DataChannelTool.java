package dctool;

import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.InetAddress;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.atomic.AtomicInteger;

import org.vantor.quillet.collection.framework.channel.DataChannelImpl;

/**
 * Java programs of the data-channel natives tests (one per mode):
 *
 *   create NAME SIZE        creates the channel, prints CREATED, destroys it at the end of input
 *   write NAME THREADS COUNT [header]
 *                           attaches; THREADS threads write COUNT numbered records each
 *                           (with a 10-byte header in front when asked); detaches
 *   drain NAME MODE TARGET  attaches and drains (units|lines|binary to the file TARGET,
 *                           socket to 127.0.0.1:TARGET, stream to the file TARGET through an
 *                           OutputStream); "stop" on standard input ends the drain
 *   checks NAME             the edge cases, one "CHECK <what> <result>" line each
 *
 * Record p/n: "p:n:L;" then lower-case filler up to L bytes, L = 16 + (31p + 17n) % 600.
 */
public final class DataChannelTool {
    private static final Object OUT = new Object();

    static void emit(String line) {
        synchronized (OUT) {
            System.out.println(line);
            System.out.flush();
        }
    }

    static byte[] record(int p, int n, boolean header) {
        int length = 16 + (31 * p + 17 * n) % 600;
        byte[] body = new byte[length];
        byte[] head = (p + ":" + n + ":" + length + ";").getBytes(StandardCharsets.US_ASCII);
        System.arraycopy(head, 0, body, 0, head.length);
        for (int i = head.length; i < length; i++) body[i] = (byte) ('a' + (7 * p + 13 * n + i) % 26);
        if (!header) return body;
        byte[] unit = new byte[10 + length];
        System.arraycopy("#HEADER#10".getBytes(StandardCharsets.US_ASCII), 0, unit, 0, 10);
        System.arraycopy(body, 0, unit, 10, length);
        return unit;
    }

    static BufferedReader input() {
        return new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    }

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
        case "create": create(args[1], Integer.parseInt(args[2])); break;
        case "write": write(args[1], Integer.parseInt(args[2]), Integer.parseInt(args[3]), args.length > 4); break;
        case "drain": drain(args[1], args[2], args[3]); break;
        case "checks": checks(args[1]); break;
        default: throw new IllegalArgumentException(args[0]);
        }
    }

    static void create(String name, int size) throws Exception {
        try (DataChannelImpl channel = DataChannelImpl.create(name, DataChannelImpl.validateSize(size))) {
            emit("CREATED " + channel.index());
            while (input().readLine() != null) {}
        }
        emit("DESTROYED");
    }

    static void write(String name, int threads, int count, boolean header) throws Exception {
        DataChannelImpl channel = DataChannelImpl.attach(name);
        emit("ATTACHED " + channel.index());
        Thread[] writers = new Thread[threads];
        AtomicInteger failures = new AtomicInteger();
        for (int t = 0; t < threads; t++) {
            final int p = t;
            writers[t] = new Thread(() -> {
                for (int n = 0; n < count; n++) {
                    try {
                        channel.write(record(p, n, header));
                    } catch (IOException e) {
                        failures.incrementAndGet();
                    }
                }
            });
            writers[t].start();
        }
        for (Thread writer : writers) writer.join();
        channel.close();
        emit("FAILURES " + failures.get());
        emit("DETACHED");
    }

    /** Writes what it gets to a file and counts the write calls. */
    static final class CountingStream extends OutputStream {
        final OutputStream file;
        int writes;

        CountingStream(OutputStream file) { this.file = file; }

        @Override
        public void write(int b) throws IOException { file.write(b); }

        @Override
        public void write(byte[] bytes, int offset, int length) throws IOException {
            writes++;
            file.write(bytes, offset, length);
        }
    }

    static void drain(String name, String mode, String target) throws Exception {
        DataChannelImpl channel = DataChannelImpl.attach(name);
        Thread stopper = new Thread(() -> {
            try {
                for (String line; (line = input().readLine()) != null; )
                    if (line.equals("stop")) channel.stopDraining();
            } catch (IOException e) {
                channel.stopDraining();
            }
        });
        stopper.setDaemon(true);
        stopper.start();
        emit("DRAINING");
        int rc;
        int index = channel.index();
        switch (mode) {
        case "units": rc = DataChannelImpl.zt_flushQMXDCBufferToFile(index, target); break;
        case "lines": rc = DataChannelImpl.zt_flushASCIIDCBufferToFile(index, target); break;
        case "binary": rc = DataChannelImpl.zt_flushBinaryDCBufferToFile(index, target); break;
        case "socket":
            rc = DataChannelImpl.zt_flushDCBufferToSocket(index, new byte[] {127, 0, 0, 1}, Integer.parseInt(target));
            break;
        default:
            new java.io.File(target).getAbsoluteFile().getParentFile().mkdirs();
            try (FileOutputStream file = new FileOutputStream(target)) {
                CountingStream stream = new CountingStream(file);
                rc = DataChannelImpl.zt_flushDCBufferToStream(index, stream);
                emit("WRITES " + stream.writes);
            }
        }
        channel.close();
        emit("DRAINED " + rc);
    }

    /** Drains in a thread of its own and stops it until it has ended; its result. */
    static int drainAndStop(java.util.function.IntSupplier drain, int index) throws InterruptedException {
        int[] rc = {99};
        Thread drainer = new Thread(() -> rc[0] = drain.getAsInt());
        drainer.start();
        while (drainer.isAlive()) {
            DataChannelImpl.zt_stopFlushingDCBuffer(index);
            drainer.join(10);
        }
        return rc[0];
    }

    static void checks(String name) throws Exception {
        // The very first call only initialises the table.
        emit("CHECK stopBeforeInit " + DataChannelImpl.zt_stopFlushingDCBuffer(0));
        emit("CHECK stopAfterInit " + DataChannelImpl.zt_stopFlushingDCBuffer(0));
        emit("CHECK stopNegative " + DataChannelImpl.zt_stopFlushingDCBuffer(-1));
        emit("CHECK validate1FFFF " + DataChannelImpl.zt_validateDCBufferSize(0x1FFFF));
        emit("CHECK validate20000 " + DataChannelImpl.zt_validateDCBufferSize(0x20000));
        emit("CHECK validate30000 " + DataChannelImpl.zt_validateDCBufferSize(0x30000));
        emit("CHECK createNull " + DataChannelImpl.zt_createDCBuffer(null, 0x20000));
        emit("CHECK createZero " + DataChannelImpl.zt_createDCBuffer(name, 0));
        emit("CHECK createTooSmall " + DataChannelImpl.zt_createDCBuffer(name, 0x1FFFF));
        emit("CHECK attachMissing " + (DataChannelImpl.zt_attachToDCBuffer(name + "x") < 0));
        int index = DataChannelImpl.zt_createDCBuffer(name, 0x20000);
        emit("CHECK create " + index);
        byte[] hundred = new byte[100];
        for (int i = 0; i < 100; i++) hundred[i] = (byte) ('A' + i % 26);
        emit("CHECK write100 " + DataChannelImpl.zt_writeToDCBuffer(index, hundred, 100));
        emit("CHECK writeTooLong " + DataChannelImpl.zt_writeToDCBuffer(index, hundred, 101));
        emit("PAUSE");  // the test looks at the channel's slot counter
        BufferedReader in = input();
        in.readLine();
        String dir = in.readLine();
        emit("CHECK lines " + drainAndStop(() -> DataChannelImpl.zt_flushASCIIDCBufferToFile(index, dir + "/a/b/c/lines.txt"), index));
        DataChannelImpl.zt_writeToDCBuffer(index, "0123456789ABCDEFGHIJKLMNOPQRST".getBytes(StandardCharsets.US_ASCII), 30);
        emit("CHECK units " + drainAndStop(() -> DataChannelImpl.zt_flushQMXDCBufferToFile(index, dir + "/d/units.txt"), index));
        DataChannelImpl.zt_writeToDCBuffer(index, "abc".getBytes(StandardCharsets.US_ASCII), 3);
        DataChannelImpl.zt_writeToDCBuffer(index, "de".getBytes(StandardCharsets.US_ASCII), 2);
        emit("CHECK binary " + drainAndStop(() -> DataChannelImpl.zt_flushBinaryDCBufferToFile(index, dir + "/binary.bin"), index));
        emit("CHECK fileInAFile " + DataChannelImpl.zt_flushBinaryDCBufferToFile(index, dir + "/binary.bin/x"));

        // A stream whose write throws ends the drain with a failure; the
        // record stays for the next drain.
        DataChannelImpl.zt_writeToDCBuffer(index, "again".getBytes(StandardCharsets.US_ASCII), 5);
        OutputStream throwing = new OutputStream() {
            @Override public void write(int b) throws IOException { throw new IOException("full"); }
        };
        emit("CHECK streamThrows " + drainAndStop(() -> DataChannelImpl.zt_flushDCBufferToStream(index, throwing), index));
        ByteArrayOutputStream good = new ByteArrayOutputStream();
        int rc = drainAndStop(() -> DataChannelImpl.zt_flushDCBufferToStream(index, good), index);
        emit("CHECK streamAfter " + rc + " " + good.toString(StandardCharsets.US_ASCII.name()));
        emit("CHECK streamWithoutWrite " + DataChannelImpl.zt_flushDCBufferToStream(index, new Object()));
        emit("CHECK socketRefused " + DataChannelImpl.zt_flushDCBufferToSocket(index, InetAddress.getByName("127.0.0.1").getAddress(), Integer.parseInt(in.readLine())));

        DataChannelImpl.zt_destroyDCBuffer(index);
        emit("CHECK writeDestroyed " + DataChannelImpl.zt_writeToDCBuffer(index, hundred, 1));
        DataChannelImpl.zt_destroyDCBuffer(index);  // a second time: nothing
        emit("CHECK recreate " + DataChannelImpl.zt_createDCBuffer(name, 0x20000));
        DataChannelImpl.zt_destroyDCBuffer(0);
        emit("DONE");
    }
}
