package org.vantor.quillet.internal.execution.remote;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.net.InetAddress;
import java.nio.charset.StandardCharsets;

import org.vantor.quillet.internal.execution.local.common.BinaryCustomCommand;
import org.vantor.quillet.internal.execution.local.common.CommandElement;
import org.vantor.quillet.internal.execution.local.common.CustomCommand;
import org.vantor.quillet.internal.execution.local.common.SetNVPairCommand;

/**
 * A Java agent for the skelbind tests: registers through
 * RemoteComponentSkeleton, prints what the agent hears on standard output
 * (one event per line) and acts on commands read from standard input.
 *
 * Events: UUID, MECHANISM, ACTIVE node=.. jvm=.. config=[..], INACTIVE,
 * LOGGING true|false, DETACHED, COMMAND <class> <payload>, PEER_UNREACHABLE.
 * Commands: register, deregister, second, log16|log8 TEXT,
 * logbytes|logutf8|send|sendbytes|sendbinary HEX, big N, peer; each is
 * answered by "DONE <command>".
 */
public final class SkeletonProbe {
    private static final Object OUT = new Object();

    static void emit(String line) {
        synchronized (OUT) {
            System.out.println(line);
            System.out.flush();
        }
    }

    static String hex(byte[] bytes) {
        StringBuilder s = new StringBuilder();
        for (byte b : bytes) s.append(String.format("%02x", b & 0xff));
        return s.toString();
    }

    static byte[] unhex(String text) {
        byte[] bytes = new byte[text.length() / 2];
        for (int i = 0; i < bytes.length; i++) bytes[i] = (byte) Integer.parseInt(text.substring(2 * i, 2 * i + 2), 16);
        return bytes;
    }

    static final class Events implements RemoteComponentListener {
        private final String who;

        Events(String who) { this.who = who; }

        @Override
        public void controllerActive(RemoteComponentSkeleton agent) {
            StringBuilder config = new StringBuilder();
            for (AgentConfigurationEntry e : agent.getConfiguration())
                config.append(e.getClass().getName()).append(':').append(e).append(';');
            emit(who + "ACTIVE node=" + agent.getNodeUUID() + " jvm=" + agent.getJVMUUID() + " config=[" + config + "]");
        }

        @Override
        public void controllerInactive(RemoteComponentSkeleton agent) { emit(who + "INACTIVE"); }

        @Override
        public void monitoringChanged(RemoteComponentSkeleton agent, boolean monitored) {
            if (monitored) agent.log("first words");  // logged from the callback: must arrive
            emit(who + "LOGGING " + monitored);  // after it, so the test's next records follow it
        }

        @Override
        public void clientDetached(RemoteComponentSkeleton agent) { emit(who + "DETACHED"); }

        @Override
        public void commandReceived(RemoteComponentSkeleton agent, CommandElement command) {
            String payload;
            if (command instanceof SetNVPairCommand) {
                SetNVPairCommand nv = (SetNVPairCommand) command;
                payload = nv.getType() + "|" + nv.getName() + "|" + nv.getValue();
            } else if (command instanceof CustomCommand) {
                payload = hex(((CustomCommand) command).getData());
            } else if (command instanceof BinaryCustomCommand) {
                payload = hex(((BinaryCustomCommand) command).getData());
            } else {
                payload = String.valueOf(command);
            }
            emit(who + "COMMAND " + command.getClass().getSimpleName() + " " + payload);
        }

        @Override
        public void peerUnreachable(RemoteComponentSkeleton agent) { emit(who + "PEER_UNREACHABLE"); }
    }

    public static void main(String[] args) throws Exception {
        String name = args.length > 0 ? args[0] : "probe";
        RemoteComponentSkeleton agent = new RemoteComponentSkeleton(name, "Probe");
        agent.addListener(new Events(""));
        RemoteComponentSkeleton second = null;
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        for (String line; (line = in.readLine()) != null; ) {
            int space = line.indexOf(' ');
            String command = space < 0 ? line : line.substring(0, space);
            String rest = space < 0 ? "" : line.substring(space + 1);
            switch (command) {
            case "register":
                agent.register();
                emit("UUID " + agent.getAgentUUID());
                emit("MECHANISM " + agent.mechanism + " " + agent.isRegistered);
                break;
            case "deregister": agent.deregister(); emit("MECHANISM " + agent.mechanism + " " + agent.isRegistered); break;
            case "second":
                second = new RemoteComponentSkeleton(name, "Probe");
                second.addListener(new Events("SECOND "));
                second.register();
                emit("SECOND UUID " + second.getAgentUUID() + " MECHANISM " + second.mechanism);
                break;
            case "log16": agent.logUTF16(rest); break;
            case "log8": agent.logLatin1(rest); break;
            case "logbytes": agent.log(unhex(rest)); break;
            case "logutf8": agent.logUTF8(unhex(rest)); break;
            case "send": agent.sendMessage(rest); break;
            case "sendbytes": { byte[] b = unhex(rest); agent.sendMessage(b, 0, b.length); break; }
            case "sendbinary": { byte[] b = unhex(rest); agent.sendBinaryMessage(b, 0, b.length); break; }
            case "error": agent.logError(rest, "PROBE001", 3); break;
            case "peer": agent.requestMonitorThroughPeer(InetAddress.getByName("127.0.0.2"), 4242, "peerAgent"); break;
            case "big": {
                byte[] b = new byte[Integer.parseInt(rest)];
                for (int i = 0; i < b.length; i++) b[i] = (byte) ('a' + i % 26);
                agent.log(b);
                break;
            }
            case "logging": emit("LOGGING? " + agent.isLogging()); break;
            default: emit("UNKNOWN " + command); break;
            }
            emit("DONE " + command);
        }
        agent.deregister();
        if (second != null) second.deregister();
        emit("BYE");
    }
}
