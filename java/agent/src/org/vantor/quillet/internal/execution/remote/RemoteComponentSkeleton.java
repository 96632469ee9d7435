package org.vantor.quillet.internal.execution.remote;

import java.net.InetAddress;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Objects;
import java.util.concurrent.CopyOnWriteArrayList;

import org.vantor.quillet.internal.NativeLibraries;
import org.vantor.quillet.internal.execution.local.common.CommandElement;

/**
 * An agent written in Java: registers with the local agent controller
 * daemon under a name and a type, logs data to the client that monitors it,
 * sends the controller messages, and receives the controller's commands.
 *
 * <pre>{@code
 * RemoteComponentSkeleton agent = new RemoteComponentSkeleton("Order Agent", "Logging");
 * agent.addListener(new RemoteComponentListener() {
 *     public void commandReceived(RemoteComponentSkeleton a, CommandElement command) {
 *         if (command instanceof CustomCommand) a.sendMessage("got " + ((CustomCommand) command).getText());
 *     }
 * });
 * agent.register();
 * agent.log("order 17 shipped");   // reaches the client while it monitors the agent
 * agent.deregister();
 * }</pre>
 *
 * <p>The agent is registered as soon as a daemon is there: when none is, it
 * registers when one starts ({@link RemoteComponentListener#controllerActive}).
 * Agents of the same name in one program are one agent. Logging writes
 * nothing while no client monitors the agent ({@link #isLogging}); each
 * {@code log} call reaches the client as one unit of data, in order (more
 * than 65535 bytes go as several units). Logging and sending are
 * thread-safe; register and deregister an agent from one thread at a time.
 *
 * <p>The native library ({@code libskelbind.so}) is found through
 * {@code quillet.library.dir}, {@code java.library.path} or the install tree
 * (see {@link NativeLibraries}).
 */
public class RemoteComponentSkeleton {
    static {
        NativeLibraries.load("skelbind");
    }

    /** True while the agent is registered; kept by the native library. */
    protected boolean isRegistered;
    /** The agent's handle in the native library, -1 when none; kept by the native library. */
    protected long mechanism = -1;

    private final String name;
    private final String type;
    private final List<RemoteComponentListener> listeners = new CopyOnWriteArrayList<>();
    private final List<AgentConfigurationEntry> incomingConfiguration = new ArrayList<>();
    private volatile List<AgentConfigurationEntry> configuration = Collections.emptyList();
    private volatile boolean logging;
    private volatile boolean controllerActive;
    private volatile String agentUUID = "";
    private volatile String nodeUUID = "";
    private volatile String jvmUUID = "";

    /** An agent of that name and type; {@link #register} registers it. */
    public RemoteComponentSkeleton(String name, String type) {
        this.name = Objects.requireNonNull(name, "name");
        this.type = Objects.requireNonNull(type, "type");
    }

    public String getName() { return name; }
    public String getType() { return type; }

    public void addListener(RemoteComponentListener listener) { listeners.add(Objects.requireNonNull(listener)); }
    public void removeListener(RemoteComponentListener listener) { listeners.remove(listener); }

    /** Registers the agent (nothing when it is registered already). */
    public void register() { initializeEngine0(name, type); }

    /**
     * Stops monitoring and tells the controller the agent has gone. Waits for
     * a listener call under way on the command thread to return (unless
     * called from it), so do not hold a lock here that a listener waits for.
     */
    public void deregister() {
        deregister0();
        logging = false;
        controllerActive = false;
    }

    public boolean isRegistered() { return isRegistered; }
    /** True while a client monitors the agent: logged data then reach it. */
    public boolean isLogging() { return logging; }
    /** True while the agent controller has the agent. */
    public boolean isControllerActive() { return controllerActive; }
    /** The agent's UUID ("" before registration). */
    public String getAgentUUID() { return agentUUID; }
    public String getNodeUUID() { return nodeUUID; }
    public String getJVMUUID() { return jvmUUID; }
    /** The agent's configuration from the controller, in its order (empty before it is active). */
    public List<AgentConfigurationEntry> getConfiguration() { return configuration; }

    // ------------------------------------------------------------- data

    /** Logs text as UTF-8 (data kind 1). */
    public void log(String text) { logMessageUTF81(text.getBytes(StandardCharsets.UTF_8)); }

    /** Logs bytes (data kind 0). */
    public void log(byte[] data) { log(data, 0, data.length); }

    /** Logs data[offset, offset + length) (data kind 0). */
    public void log(byte[] data, int offset, int length) {
        Objects.checkFromIndexSize(offset, length, data.length);
        byte[] bytes = offset == 0 ? data : Arrays.copyOfRange(data, offset, offset + length);
        logMessage0(null, bytes, 0, length);
    }

    /** Logs text as its UTF-16 code units in this machine's byte order (data kind 2). */
    public void logUTF16(String text) { logMessage0(null, Objects.requireNonNull(text)); }

    /** Logs text one byte per character, the low 8 bits of each (data kind 0). */
    public void logLatin1(String text) { logMessageUTF80(Objects.requireNonNull(text)); }

    /** Logs bytes that hold UTF-8 text (data kind 1). */
    public void logUTF8(byte[] utf8) { logMessageUTF81(Objects.requireNonNull(utf8)); }

    // --------------------------------------------------------- messages

    /** Sends the controller a custom message with the text, one byte per character (low 8 bits). */
    public void sendMessage(String text) { sendMessage0(Objects.requireNonNull(text), 0L); }

    /** Sends the controller a custom message holding data[offset, offset + length). */
    public void sendMessage(byte[] data, int offset, int length) {
        Objects.checkFromIndexSize(offset, length, data.length);
        sendMessage0(data, offset, length, 0L);
    }

    /** Sends the controller a binary custom message holding data[offset, offset + length). */
    public void sendBinaryMessage(byte[] data, int offset, int length) {
        Objects.checkFromIndexSize(offset, length, data.length);
        sendMessageBinary0(data, offset, length, 0L);
    }

    /** Sends the controller a log entry; severity 1 to 4 (anything else is sent as 0). */
    public void logError(String message, String messageId, int severity) {
        logErrorMessage(Objects.requireNonNull(message), Objects.requireNonNull(messageId), severity);
    }

    /** Asks the controller to have agent agentName in process processId on the peer host monitored too. */
    public void requestMonitorThroughPeer(InetAddress peer, long processId, String agentName) {
        requestMonitorThroughPeer0(peer.getAddress(), processId, Objects.requireNonNull(agentName));
    }

    /** The same for the agent of that UUID on the peer host. */
    public void requestMonitorThroughPeer(InetAddress peer, String agentUUID) {
        requestMonitorThroughPeer0(peer.getAddress(), Objects.requireNonNull(agentUUID));
    }

    // ------------------------------------- calls from the native library
    // (on the agent's command thread; subclasses that override one must
    // call the superclass's method)

    protected void setAgentUUID(String uuid) { agentUUID = uuid == null ? "" : uuid; }

    protected void setNodeUUID(String uuid) {
        nodeUUID = uuid == null ? "" : uuid;
        synchronized (incomingConfiguration) {
            incomingConfiguration.clear();  // a new configuration follows
        }
    }

    protected void setJVMUUID(String uuid) { jvmUUID = uuid == null ? "" : uuid; }

    protected void addEntryToDefaultConfiguration(AgentConfigurationEntry entry) {
        if (entry == null) return;
        synchronized (incomingConfiguration) {
            incomingConfiguration.add(entry);
        }
    }

    protected void agentControllerActive() {
        synchronized (incomingConfiguration) {
            configuration = Collections.unmodifiableList(new ArrayList<>(incomingConfiguration));
            incomingConfiguration.clear();
        }
        controllerActive = true;
        for (RemoteComponentListener l : listeners) notify(l, () -> l.controllerActive(this));
    }

    protected void agentControllerInactive() {
        controllerActive = false;
        for (RemoteComponentListener l : listeners) notify(l, () -> l.controllerInactive(this));
    }

    protected void setLogging(boolean monitored) {
        logging = monitored;
        for (RemoteComponentListener l : listeners) notify(l, () -> l.monitoringChanged(this, monitored));
    }

    protected void remoteClientExited() {
        for (RemoteComponentListener l : listeners) notify(l, () -> l.clientDetached(this));
    }

    protected void incomingCommand(CommandElement command) {
        for (RemoteComponentListener l : listeners) notify(l, () -> l.commandReceived(this, command));
    }

    protected void peerUnreachable() {
        for (RemoteComponentListener l : listeners) notify(l, () -> l.peerUnreachable(this));
    }

    /** A new object of the class, through this class's loader; null when that fails. */
    protected Object createObjectInContextOfClassLoader(String className) {
        try {
            ClassLoader loader = getClass().getClassLoader();
            return Class.forName(className, true, loader).getDeclaredConstructor().newInstance();
        } catch (ReflectiveOperationException | RuntimeException | LinkageError e) {
            return null;
        }
    }

    private static void notify(RemoteComponentListener listener, Runnable call) {
        try {
            call.run();
        } catch (RuntimeException e) {
            System.err.println("quillet agent: listener " + listener + " failed:");
            e.printStackTrace();
        }
    }

    // ----------------------------------------------------------- natives

    private native void initializeEngine0(String name, String type);
    private native void deregister0();
    private native void logErrorMessage(String message, String messageId, int severity);
    private native void logMessage0(String unused, String text);
    private native void logMessage0(String unused, byte[] data, int unusedOffset, int length);
    private native void logMessageUTF80(String text);
    private native void logMessageUTF81(byte[] data);
    private native void sendMessage0(String text, long context);
    private native void sendMessage0(byte[] data, int offset, int length, long context);
    private native void sendMessageBinary0(byte[] data, int offset, int length, long context);
    private native void requestMonitorThroughPeer0(byte[] address, long processId, String agent);
    private native void requestMonitorThroughPeer0(byte[] address, String agent);
}
