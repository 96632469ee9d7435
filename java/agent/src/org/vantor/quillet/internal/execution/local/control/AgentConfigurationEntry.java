package org.vantor.quillet.internal.execution.local.control;

/**
 * The configuration entry the native library creates for each option of the
 * agent's configuration. It is a
 * {@link org.vantor.quillet.internal.execution.remote.AgentConfigurationEntry},
 * the type under which the skeleton receives it.
 */
public class AgentConfigurationEntry extends org.vantor.quillet.internal.execution.remote.AgentConfigurationEntry {
    public AgentConfigurationEntry() {}
}
