package kobench;

import java.util.concurrent.atomic.AtomicLong;

import org.vantor.quillet.collection.framework.channel.DataChannelImpl;

/**
 * Cost of writing 100-byte records into a data channel from Java
 * (DataChannelImpl.write: JNI, copy, lock-free ring in shared memory), with
 * 1 and 4 writer threads, against a baseline measured in the same run: the
 * same records copied into a Java byte ring with an atomic reservation.
 * Each measurement warms up for 1.5 s and then runs for 2 s.
 *
 *   java -cp quillet-agent.jar:skelbind-bench.jar kobench.ChannelWriteBench NAME
 */
public final class ChannelWriteBench {
    private static final int RECORD = 100;
    private static final long WARMUP_NS = 1_500_000_000L;
    private static final long MEASURE_NS = 2_000_000_000L;

    interface Writer {
        void write(byte[] record) throws Exception;
    }

    /** ns per record per thread, over the measured period. */
    static double measure(int threads, Writer writer) throws InterruptedException {
        long[] counts = new long[threads];
        long[] elapsed = new long[threads];
        Thread[] workers = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            final int id = t;
            workers[t] = new Thread(() -> {
                byte[] record = new byte[RECORD];
                for (int i = 0; i < RECORD; i++) record[i] = (byte) ('a' + (i + id) % 26);
                try {
                    long start = System.nanoTime();
                    while (System.nanoTime() - start < WARMUP_NS) writer.write(record);
                    long n = 0;
                    start = System.nanoTime();
                    long now;
                    do {
                        for (int k = 0; k < 256; k++) writer.write(record);
                        n += 256;
                        now = System.nanoTime();
                    } while (now - start < MEASURE_NS);
                    counts[id] = n;
                    elapsed[id] = now - start;
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
            });
            workers[t].start();
        }
        double sum = 0;
        for (int t = 0; t < threads; t++) {
            workers[t].join();
            sum += (double) elapsed[t] / counts[t];
        }
        return sum / threads;
    }

    public static void main(String[] args) throws Exception {
        String name = args.length > 0 ? args[0] : "kobench" + ProcessHandle.current().pid();
        byte[] ring = new byte[4 << 20];
        AtomicLong reserved = new AtomicLong();
        Writer baseline = record -> {
            long slot = reserved.getAndAdd(4) & ((ring.length >> 5) - 1) & ~3L;
            System.arraycopy(record, 0, ring, (int) (slot << 5), record.length);
        };
        try (DataChannelImpl channel = DataChannelImpl.create(name, 4 << 20)) {
            Writer channelWriter = channel::write;
            System.out.println("100-byte records, ns per record per thread (1.5 s warm-up, 2 s measured)");
            for (int threads : new int[] {1, 4}) {
                double base = measure(threads, baseline);
                double dc = measure(threads, channelWriter);
                System.out.printf("threads %d: DataChannelImpl.write %.1f ns, Java byte ring %.1f ns, ratio %.2f%n",
                        threads, dc, base, dc / base);
            }
        }
    }
}
