package org.vantor.quillet.internal.execution.file;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;

/**
 * One connection of the file server. Requests, one per line (UTF-8, ending in LF, at most 1024
 * bytes), until the client closes:
 *
 * <pre>
 *   PUT name length   followed by exactly length bytes   ->  "OK length"  | "ERROR reason"
 *   GET name                                             ->  "OK length" followed by the bytes | "ERROR reason"
 * </pre>
 *
 * A name is a plain file name of the file-transfer directory: not empty, at most 255 bytes, no
 * '/' or '\', no "..", no control characters, not beginning with '.'. A PUT replaces the file
 * atomically once all its bytes have arrived. After an ERROR answering a PUT the connection is
 * closed (its bytes would be taken for requests).
 */
final class FileTransfer implements Runnable {
    private static final int LINE_LIMIT = 1024;
    private static final int IDLE_TIMEOUT_MS = 60000;
    private static final int CHUNK = 128 * 1024;

    private final Socket socket;
    private final Path directory;

    FileTransfer(Socket socket, Path directory) {
        this.socket = socket;
        this.directory = directory;
    }

    @Override
    public void run() {
        try (Socket client = socket) {
            client.setSoTimeout(IDLE_TIMEOUT_MS);
            InputStream in = new BufferedInputStream(client.getInputStream(), CHUNK);
            OutputStream out = new BufferedOutputStream(client.getOutputStream(), CHUNK);
            for (;;) {
                String line = readLine(in);
                if (line == null) {
                    return;
                }
                if (!serve(line, in, out)) {
                    return;
                }
            }
        } catch (IOException e) {
            // The client went away or idled too long: nothing more to answer.
        }
    }

    static boolean plainName(String name) {
        if (name.isEmpty() || name.startsWith(".") || name.contains("..")
                || name.getBytes(StandardCharsets.UTF_8).length > 255) {
            return false;
        }
        for (int i = 0; i < name.length(); ++i) {
            char c = name.charAt(i);
            if (c == '/' || c == '\\' || c < 32 || c == 127) {
                return false;
            }
        }
        return true;
    }

    /** Handles one request; false when the connection must end. */
    private boolean serve(String line, InputStream in, OutputStream out) throws IOException {
        String[] words = line.split(" ", -1);
        if (words.length == 3 && words[0].equals("PUT")) {
            long length;
            try {
                length = Long.parseLong(words[2]);
            } catch (NumberFormatException e) {
                length = -1;
            }
            if (length < 0) {
                answer(out, "ERROR invalid length");
                return false;
            }
            if (!plainName(words[1])) {
                answer(out, "ERROR not a plain file name");
                return false;
            }
            return put(words[1], length, in, out);
        }
        if (words.length == 2 && words[0].equals("GET")) {
            if (!plainName(words[1])) {
                answer(out, "ERROR not a plain file name");
                return true;
            }
            return get(words[1], out);
        }
        answer(out, "ERROR unknown request");
        return false;
    }

    private boolean put(String name, long length, InputStream in, OutputStream out) throws IOException {
        if (directory.toFile().getUsableSpace() < length) {
            answer(out, "ERROR not enough space");
            return false;
        }
        Path part = Files.createTempFile(directory, ".part-", ".tmp");
        boolean stored = false;
        try {
            try (OutputStream file = Files.newOutputStream(part)) {
                byte[] chunk = new byte[CHUNK];
                long left = length;
                while (left > 0) {
                    int got = in.read(chunk, 0, (int) Math.min(chunk.length, left));
                    if (got < 0) {
                        return false;  // cut short: nothing is stored
                    }
                    file.write(chunk, 0, got);
                    left -= got;
                }
            }
            Files.move(part, directory.resolve(name), StandardCopyOption.REPLACE_EXISTING,
                    StandardCopyOption.ATOMIC_MOVE);
            stored = true;
        } finally {
            if (!stored) {
                Files.deleteIfExists(part);
            }
        }
        answer(out, "OK " + length);
        return true;
    }

    private boolean get(String name, OutputStream out) throws IOException {
        Path file = directory.resolve(name);
        if (!Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS)) {
            answer(out, "ERROR no such file");
            return true;
        }
        try (InputStream content = Files.newInputStream(file, LinkOption.NOFOLLOW_LINKS)) {
            long length = Files.size(file);
            out.write(("OK " + length + "\n").getBytes(StandardCharsets.UTF_8));
            byte[] chunk = new byte[CHUNK];
            long left = length;
            while (left > 0) {
                int got = content.read(chunk, 0, (int) Math.min(chunk.length, left));
                if (got < 0) {
                    return false;  // the file shrank meanwhile: the answer cannot be completed
                }
                out.write(chunk, 0, got);
                left -= got;
            }
            out.flush();
        } catch (IOException e) {
            answer(out, "ERROR cannot read the file");
            return false;
        }
        return true;
    }

    private static void answer(OutputStream out, String text) throws IOException {
        out.write((text + "\n").getBytes(StandardCharsets.UTF_8));
        out.flush();
    }

    /** The next request line without its LF; null at the end of the stream or for an over-long line. */
    private static String readLine(InputStream in) throws IOException {
        byte[] line = new byte[LINE_LIMIT];
        int used = 0;
        for (;;) {
            int c = in.read();
            if (c < 0) {
                return null;
            }
            if (c == '\n') {
                return new String(line, 0, used, StandardCharsets.UTF_8);
            }
            if (used == LINE_LIMIT) {
                return null;
            }
            line[used++] = (byte) c;
        }
    }
}
