package org.vantor.quillet.internal.collection.framework;

import java.net.Socket;
import java.net.SocketException;

/** Hands the secure server's connections to the daemon. */
public final class ConnectionHandlerImpl {
    private ConnectionHandlerImpl() {}

    /**
     * Makes the client a client of the daemon (implemented by the daemon, which then reads and
     * writes through the handler on a thread of its own). 0, or -1 when the daemon could not take it.
     */
    static native int createClient0(ClientHandlerImpl handler);

    /** Hands a connected client to the daemon; closes it when the daemon cannot take it. */
    public static void handle(Socket socket) throws SocketException {
        ClientHandlerImpl handler = new ClientHandlerImpl(socket);
        if (createClient0(handler) != 0) {
            handler.closeConnection();
        }
    }
}
