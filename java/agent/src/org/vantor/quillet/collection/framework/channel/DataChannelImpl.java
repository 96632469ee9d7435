package org.vantor.quillet.collection.framework.channel;

import java.io.OutputStream;
import java.net.Inet4Address;
import java.util.Objects;

import org.vantor.quillet.internal.NativeLibraries;

/**
 * A data channel: a shared-memory ring buffer of records that any number of
 * threads and processes write and one reader at a time drains into a file,
 * a socket or a stream. A channel is named; one program creates it, others
 * attach to it by name.
 *
 * <pre>{@code
 * try (DataChannelImpl channel = DataChannelImpl.create("orders", 1 << 20)) {
 *     channel.write("record".getBytes(StandardCharsets.UTF_8));
 * }
 * // elsewhere, while writers write:
 * try (DataChannelImpl channel = DataChannelImpl.attach("orders")) {
 *     channel.drainToFile("/var/tmp/orders.txt", DataChannelImpl.FileFormat.LINES);  // until stopDraining()
 * }
 * }</pre>
 *
 * <p>A drain runs on the calling thread until {@link #stopDraining} is called
 * from another thread, or the other programs using the channel have gone.
 * While nobody drains, writers overwrite the oldest records. Records are
 * delivered whole, in the order they were written per writer.
 *
 * <p>The static {@code zt_} methods are the native interface (a channel is a
 * small integer index into this process's table of open channels; results
 * below 0 are failures); the instance methods wrap them.
 */
public final class DataChannelImpl implements AutoCloseable {
    static {
        NativeLibraries.load("koshm");
    }

    /** How a file drain writes each record. */
    public enum FileFormat {
        /** Each record without its first 10 bytes (the unit header agents write), then a line feed. */
        UNITS,
        /** Each record, then a line feed. */
        LINES,
        /** The records back to back, nothing between them. */
        BINARY
    }

    private final int index;
    private final boolean created;
    private boolean closed;

    private DataChannelImpl(int index, boolean created) {
        this.index = index;
        this.created = created;
    }

    /** Creates the channel name of size bytes (see {@link #validateSize}). */
    public static DataChannelImpl create(String name, int size) throws DataChannelException {
        int index = zt_createDCBuffer(Objects.requireNonNull(name), size);
        if (index < 0) throw new DataChannelException("cannot create data channel " + name, index);
        return new DataChannelImpl(index, true);
    }

    /** Attaches to the existing channel name. */
    public static DataChannelImpl attach(String name) throws DataChannelException {
        int index = zt_attachToDCBuffer(Objects.requireNonNull(name));
        if (index < 0) throw new DataChannelException("cannot attach to data channel " + name, index);
        return new DataChannelImpl(index, false);
    }

    /** size when it is at least the least channel size (128 KiB), else that size. */
    public static int validateSize(int size) {
        int valid = zt_validateDCBufferSize(size);
        return valid > 0 ? valid : zt_validateDCBufferSize(size);  // the very first native call only initialises
    }

    /** The channel's index in this process's table. */
    public int index() { return index; }

    /** Appends the whole array as one record. */
    public void write(byte[] record) throws DataChannelException { write(record, record.length); }

    /** Appends record[0, length) as one record. */
    public void write(byte[] record, int length) throws DataChannelException {
        Objects.checkFromIndexSize(0, length, record.length);
        int rc = zt_writeToDCBuffer(index, record, length);
        if (rc != 0) throw new DataChannelException("cannot write to data channel", rc);
    }

    /** Drains into the file (appending; missing directories are made). */
    public void drainToFile(String fileName, FileFormat format) throws DataChannelException {
        Objects.requireNonNull(fileName);
        int rc;
        switch (format) {
        case UNITS: rc = zt_flushQMXDCBufferToFile(index, fileName); break;
        case LINES: rc = zt_flushASCIIDCBufferToFile(index, fileName); break;
        default: rc = zt_flushBinaryDCBufferToFile(index, fileName); break;
        }
        if (rc != 0) throw new DataChannelException("draining to " + fileName + " failed", rc);
    }

    /** Connects to address:port and drains into the connection (records back to back). */
    public void drainToSocket(Inet4Address address, int port) throws DataChannelException {
        int rc = zt_flushDCBufferToSocket(index, address.getAddress(), port);
        if (rc != 0) throw new DataChannelException("draining to " + address.getHostAddress() + ":" + port + " failed", rc);
    }

    /** Drains into the stream: one write(bytes, 0, length) call per record. */
    public void drainToStream(OutputStream stream) throws DataChannelException {
        int rc = zt_flushDCBufferToStream(index, Objects.requireNonNull(stream));
        if (rc != 0) throw new DataChannelException("draining to a stream failed", rc);
    }

    /** Ends a drain running on another thread (nothing when none runs). */
    public void stopDraining() { zt_stopFlushingDCBuffer(index); }

    /** Destroys a channel this object created, or detaches from one it attached to. */
    @Override
    public synchronized void close() {
        if (closed) return;
        closed = true;
        if (created) zt_destroyDCBuffer(index);
        else zt_detachFromDCBuffer(index);
    }

    // ----------------------------------------------------------- natives

    public static native int zt_createDCBuffer(String name, int size);
    public static native int zt_attachToDCBuffer(String name);
    public static native void zt_destroyDCBuffer(int index);
    public static native void zt_detachFromDCBuffer(int index);
    public static native int zt_validateDCBufferSize(int size);
    public static native int zt_stopFlushingDCBuffer(int index);
    public static native int zt_flushQMXDCBufferToFile(int index, String fileName);
    public static native int zt_flushASCIIDCBufferToFile(int index, String fileName);
    public static native int zt_flushBinaryDCBufferToFile(int index, String fileName);
    public static native int zt_flushDCBufferToSocket(int index, byte[] address, int port);
    public static native int zt_flushDCBufferToStream(int index, Object stream);
    public static native int zt_writeToDCBuffer(int index, byte[] data, int length);
}
