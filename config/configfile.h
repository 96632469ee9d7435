// Reading one configuration file (serviceconfig.xml or a pluginconfig.xml) into the shared reader state.
#ifndef KOCONFIG_CONFIGFILE_H
#define KOCONFIG_CONFIGFILE_H

#include <string>

namespace koconfig {

// Parses the file into readerState()'s root. A file that is not well-formed
// changes nothing: it is checked whole before any element is acted on.
// Returns false, with last error 515 and the parser's diagnostics (file,
// line, column) and "Failure parsing config file" logged, when the file
// cannot be read or parsed or a plug-in it requires fails. Not thread-safe.
[[nodiscard]] bool readConfigurationFile(const std::string &path);

}  // namespace koconfig

#endif
