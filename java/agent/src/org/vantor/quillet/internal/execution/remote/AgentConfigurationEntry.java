package org.vantor.quillet.internal.execution.remote;

/** One option of the agent's configuration, as the controller gave it: type, name and value. */
public class AgentConfigurationEntry {
    private String type = "";
    private String name = "";
    private String value = "";

    public AgentConfigurationEntry() {}

    public AgentConfigurationEntry(String type, String name, String value) {
        setType(type);
        setName(name);
        setValue(value);
    }

    public String getType() { return type; }
    public String getName() { return name; }
    public String getValue() { return value; }

    public void setType(String type) { this.type = type == null ? "" : type; }
    public void setName(String name) { this.name = name == null ? "" : name; }
    public void setValue(String value) { this.value = value == null ? "" : value; }

    @Override
    public String toString() { return type + " " + name + "=" + value; }
}
