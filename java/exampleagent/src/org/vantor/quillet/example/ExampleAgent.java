package org.vantor.quillet.example;

import java.lang.management.ManagementFactory;
import java.time.Instant;
import java.util.concurrent.CountDownLatch;

import org.vantor.quillet.internal.execution.local.common.BinaryCustomCommand;
import org.vantor.quillet.internal.execution.local.common.CommandElement;
import org.vantor.quillet.internal.execution.local.common.CustomCommand;
import org.vantor.quillet.internal.execution.local.common.SetNVPairCommand;
import org.vantor.quillet.internal.execution.remote.AgentConfigurationEntry;
import org.vantor.quillet.internal.execution.remote.RemoteComponentListener;
import org.vantor.quillet.internal.execution.remote.RemoteComponentSkeleton;

/**
 * An example agent written in Java. It registers with the local agent
 * controller as "Example Java Agent" (or the name given as its argument) and
 *
 * <ul>
 * <li>while a client monitors it, logs a line "tick N at TIME" every second
 *     (the interval is the option or name/value pair "interval", in ms);
 * <li>answers the custom command "ping" with the custom message "pong", and
 *     any other custom text with "echo: TEXT";
 * <li>prints every event on standard output.
 * </ul>
 *
 * Ctrl-C deregisters it and ends the program.
 */
public final class ExampleAgent implements RemoteComponentListener {
    private volatile long intervalMs = 1000;
    private long ticks;

    public static void main(String[] args) throws InterruptedException {
        String name = args.length > 0 ? args[0] : "Example Java Agent";
        RemoteComponentSkeleton agent = new RemoteComponentSkeleton(name, "Example");
        ExampleAgent example = new ExampleAgent();
        agent.addListener(example);
        CountDownLatch done = new CountDownLatch(1);
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            agent.deregister();
            System.out.println("example agent: deregistered");
            done.countDown();
        }));
        agent.register();
        System.out.println("example agent: " + name + " (" + agent.getAgentUUID() + ") in process "
                + ManagementFactory.getRuntimeMXBean().getPid());
        System.out.flush();
        while (done.getCount() > 0) {
            if (agent.isLogging()) agent.log("tick " + example.nextTick() + " at " + Instant.now());
            done.await(example.intervalMs, java.util.concurrent.TimeUnit.MILLISECONDS);
        }
    }

    private synchronized long nextTick() { return ++ticks; }

    private void setInterval(String value) {
        try {
            long ms = Long.parseLong(value.trim());
            if (ms >= 10) intervalMs = ms;
            say("interval is now " + intervalMs + " ms");
        } catch (NumberFormatException e) {
            say("interval " + value + " is not a number of milliseconds");
        }
    }

    private static void say(String text) {
        System.out.println("example agent: " + text);
        System.out.flush();
    }

    @Override
    public void controllerActive(RemoteComponentSkeleton agent) {
        say("the agent controller has the agent; configuration: " + agent.getConfiguration());
        for (AgentConfigurationEntry entry : agent.getConfiguration())
            if (entry.getName().equals("interval")) setInterval(entry.getValue());
    }

    @Override
    public void controllerInactive(RemoteComponentSkeleton agent) {
        say("no agent controller; registering as soon as one runs");
    }

    @Override
    public void monitoringChanged(RemoteComponentSkeleton agent, boolean monitored) {
        say(monitored ? "a client monitors the agent: logging" : "monitoring stopped");
    }

    @Override
    public void clientDetached(RemoteComponentSkeleton agent) { say("the client detached"); }

    @Override
    public void commandReceived(RemoteComponentSkeleton agent, CommandElement command) {
        if (command instanceof CustomCommand) {
            String text = ((CustomCommand) command).getText();
            say("custom command: " + text);
            agent.sendMessage(text.equals("ping") ? "pong" : "echo: " + text);
        } else if (command instanceof BinaryCustomCommand) {
            say("binary command of " + ((BinaryCustomCommand) command).getData().length + " bytes");
        } else if (command instanceof SetNVPairCommand) {
            SetNVPairCommand pair = (SetNVPairCommand) command;
            say("set " + pair.getType() + " " + pair.getName() + "=" + pair.getValue());
            if (pair.getName().equals("interval")) setInterval(pair.getValue());
        }
    }
}
