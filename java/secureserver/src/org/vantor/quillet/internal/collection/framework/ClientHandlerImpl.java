package org.vantor.quillet.internal.collection.framework;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.Socket;
import java.net.SocketException;
import java.util.ArrayDeque;
import org.vantor.quillet.execution.security.IClientHandler;

/**
 * One client connection of the secure server. Reads come straight from the socket; writes are
 * queued for a writer thread of the connection, so that a client that stops reading never blocks
 * the daemon (which writes while holding its registry lock): when the queue stays full for
 * WRITE_TIMEOUT_MS the connection is closed. Closing lets the writer deliver what is queued (the
 * daemon's last words, such as a refusal) for up to CLOSE_LINGER_MS.
 */
public class ClientHandlerImpl implements IClientHandler {
    private static final int QUEUE_LIMIT_BYTES = 8 * 1024 * 1024;
    private static final long WRITE_TIMEOUT_MS = 5000;
    private static final long CLOSE_LINGER_MS = 2000;

    private final Socket socket;
    private final InputStream in;
    private final OutputStream out;
    private final ArrayDeque<byte[]> queue = new ArrayDeque<>();
    private long queuedBytes;
    private boolean closing;  // no more writes; the socket closes once the queue is empty
    private boolean closed;

    public ClientHandlerImpl(Socket socket) throws SocketException {
        this.socket = socket;
        try {
            this.in = socket.getInputStream();
            this.out = socket.getOutputStream();
        } catch (IOException e) {
            throw new SocketException("connection unusable: " + e.getMessage());
        }
        Thread writer = new Thread(this::drain, "secure-client-writer");
        writer.setDaemon(true);
        writer.start();
    }

    @Override
    public int read(byte[] buffer, int offset, int length) {
        try {
            int got = in.read(buffer, offset, length);
            return got < 0 ? -1 : got;
        } catch (IOException e) {
            return -1;
        }
    }

    @Override
    public int write(byte[] buffer, int offset, int length) {
        if (offset < 0 || length < 0 || offset + length > buffer.length) {
            return -1;
        }
        byte[] copy = new byte[length];
        System.arraycopy(buffer, offset, copy, 0, length);
        synchronized (queue) {
            long deadline = System.currentTimeMillis() + WRITE_TIMEOUT_MS;
            while (!closing && queuedBytes > 0 && queuedBytes + length > QUEUE_LIMIT_BYTES) {
                long left = deadline - System.currentTimeMillis();
                if (left <= 0) {
                    break;
                }
                try {
                    queue.wait(left);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    break;
                }
            }
            if (closing) {
                return -1;
            }
            if (queuedBytes > 0 && queuedBytes + length > QUEUE_LIMIT_BYTES) {
                // The client has not taken what it was sent: give it up.
                closeLocked();
                return -1;
            }
            queue.addLast(copy);
            queuedBytes += length;
            queue.notifyAll();
        }
        return length;
    }

    @Override
    public void closeConnection() {
        synchronized (queue) {
            if (closing) {
                return;
            }
            closing = true;
            if (queue.isEmpty()) {
                closeLocked();
                return;
            }
            queue.notifyAll();
        }
        // The writer closes the socket once the queue is empty; a client that does not take
        // the rest is cut off after the linger time.
        Thread linger = new Thread(() -> {
            try {
                Thread.sleep(CLOSE_LINGER_MS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            synchronized (queue) {
                closeLocked();
            }
        }, "secure-client-close");
        linger.setDaemon(true);
        linger.start();
    }

    @Override
    public byte[] getRemoteAddress() {
        return socket.getInetAddress() != null ? socket.getInetAddress().getAddress() : new byte[0];
    }

    private void closeLocked() {
        if (closed) {
            return;
        }
        closing = true;
        closed = true;
        queue.clear();
        queuedBytes = 0;
        queue.notifyAll();
        try {
            socket.close();
        } catch (IOException ignored) {
            // closed anyway
        }
    }

    private void drain() {
        for (;;) {
            byte[] next;
            synchronized (queue) {
                if (closing && queue.isEmpty()) {
                    closeLocked();
                }
                while (!closed && queue.isEmpty()) {
                    try {
                        queue.wait();
                    } catch (InterruptedException e) {
                        return;
                    }
                }
                if (closed) {
                    return;
                }
                next = queue.peekFirst();
            }
            try {
                out.write(next);
                out.flush();
            } catch (IOException e) {
                synchronized (queue) {
                    closeLocked();
                }
                return;
            }
            synchronized (queue) {
                if (!queue.isEmpty() && queue.peekFirst() == next) {
                    queue.removeFirst();
                    queuedBytes -= next.length;
                }
                queue.notifyAll();
            }
        }
    }
}
