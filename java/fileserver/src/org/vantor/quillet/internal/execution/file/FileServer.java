package org.vantor.quillet.internal.execution.file;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.concurrent.Semaphore;

/**
 * The daemon's file server: clients put files into and get files from the file-transfer
 * directory over TCP (the protocol is in FileTransfer). Each connection is served on a thread of
 * its own.
 */
public class FileServer {
    /** Connections served at once; further ones are closed at once. */
    private static final int MAX_CONNECTIONS = 64;

    private final Semaphore slots = new Semaphore(MAX_CONNECTIONS);
    private volatile ServerSocket serverSocket;
    private volatile Path directory;
    private volatile boolean quitting;

    public FileServer() {}

    public void init(IFileServerParameters parameters) throws IOException {
        String configured = parameters.getFileTransferDirectory();
        if (configured == null || configured.isEmpty()) {
            configured = System.getenv("KO_FILE_TRANSFER_DIR");
        }
        if (configured == null || configured.isEmpty()) {
            configured = "files";
        }
        Path where = Paths.get(configured).toAbsolutePath().normalize();
        Files.createDirectories(where);
        String listen = System.getenv("KO_LISTEN_ADDRESS");
        InetAddress address = listen != null && !listen.isEmpty() ? InetAddress.getByName(listen) : null;
        ServerSocket socket = new ServerSocket();
        try {
            socket.setReuseAddress(true);
            socket.bind(new InetSocketAddress(address, parameters.getPort()), 50);
        } catch (IOException e) {
            socket.close();
            throw e;
        }
        directory = where;
        serverSocket = socket;
    }

    /** Serves clients until quit; returns at once when init did not succeed. */
    public void run() {
        ServerSocket socket = serverSocket;
        if (socket == null) {
            System.err.println("file server: not initialised, no files are served");
            return;
        }
        while (!quitting) {
            Socket client;
            try {
                client = socket.accept();
            } catch (IOException e) {
                if (quitting || socket.isClosed()) {
                    break;
                }
                continue;
            }
            if (!slots.tryAcquire()) {
                try {
                    client.close();
                } catch (IOException ignored) {
                    // refused anyway
                }
                continue;
            }
            FileTransfer transfer = new FileTransfer(client, directory);
            Thread worker = new Thread(() -> {
                try {
                    transfer.run();
                } finally {
                    slots.release();
                }
            }, "file-transfer");
            worker.setDaemon(true);
            worker.start();
        }
    }

    /** Stops accepting clients; run returns. */
    public void quit() {
        quitting = true;
        ServerSocket socket = serverSocket;
        if (socket != null) {
            try {
                socket.close();
            } catch (IOException ignored) {
                // closing anyway
            }
        }
    }
}
