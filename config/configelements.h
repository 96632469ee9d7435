// What each recognised configuration element does to the model: the element actions of the reader.
#ifndef KOCONFIG_CONFIGELEMENTS_H
#define KOCONFIG_CONFIGELEMENTS_H

#include "readerstate.h"

#include <xercesc/sax/AttributeList.hpp>

#include <optional>
#include <string>

namespace koconfig {

// Each function acts on one element start, given its attributes and, where
// it matters, the code of the enclosing element (kUnrecognised when none).
// They change state.root and the current selections and log what the
// grammar reports; none logs a keystore password. Not thread-safe.

using Attribute = std::optional<std::string>;

// The attribute's value, or nullopt when the element does not have it.
Attribute attribute(xercesc::AttributeList &attributes, const char *name);

// The configuration's name; "default" for none.
std::string configurationName(const Configuration *configuration);

// Makes the configuration named by the `configuration` attribute current;
// without one, "default" when useDefault is set, else the current one stays.
Configuration *selectConfiguration(ReaderState &state, xercesc::AttributeList &attributes,
                                   bool useDefault);

void readRoot(ReaderState &state, xercesc::AttributeList &attributes);
void readVariable(ReaderState &state, int enclosing, xercesc::AttributeList &attributes);
void readAgent(ReaderState &state, xercesc::AttributeList &attributes);
void readOption(ReaderState &state, int enclosing, xercesc::AttributeList &attributes);
void readApplication(ReaderState &state, xercesc::AttributeList &attributes);
void readParameter(ReaderState &state, int enclosing, xercesc::AttributeList &attributes);
void readService(ReaderState &state, xercesc::AttributeList &attributes);
// Loads every plug-in named by `requires`; a failure sets parseStatus 0.
void readPluginConfiguration(ReaderState &state, xercesc::AttributeList &attributes);
void readPlugin(ReaderState &state, xercesc::AttributeList &attributes);

// Access-control elements (configaccess.cpp).
void readHostRule(ReaderState &state, int enclosing, ElementCode code,
                  xercesc::AttributeList &attributes);
void readSecurity(ReaderState &state, xercesc::AttributeList &attributes);
void readUser(ReaderState &state, xercesc::AttributeList &attributes);
void readGroupDefinition(ReaderState &state, xercesc::AttributeList &attributes);
void readMember(ReaderState &state, xercesc::AttributeList &attributes);

}  // namespace koconfig

#endif
