// Reading one configuration file with the XML parser: set-up, a well-formedness pass, then the pass that builds the model.
#include "configfile.h"

#include "KOServerConfigHandler2.h"
#include "koconfig.h"
#include "modeltext.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLException.hpp>

#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define KO_LOG(severity, ...) ko_logServiceMessage("KOServerConfigBinding2", __LINE__, severity, __VA_ARGS__)

namespace koconfig {
namespace {

// Larger files are refused rather than held in memory.
constexpr off_t kMaxFileSize = 256 * 1024 * 1024;
// Bounds entity expansion in a document's internal subset.
constexpr XMLSize_t kEntityExpansionLimit = 100000;

// The library's transcoder is not usable when it failed to initialise.
std::string asciiOf(const XMLCh *text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) out += (*text < 128) ? static_cast<char>(*text) : '?';
    return out;
}

// Keeps the parser library initialised for the life of one read; it counts
// nested initialisations, so plug-ins read inside a read are fine.
class ParserLibrary {
public:
    ParserLibrary() = default;
    ~ParserLibrary() {
        if (initialised_) xercesc::XMLPlatformUtils::Terminate();
    }
    ParserLibrary(const ParserLibrary &) = delete;
    ParserLibrary &operator=(const ParserLibrary &) = delete;

    [[nodiscard]] bool initialise() {
        try {
            xercesc::XMLPlatformUtils::Initialize();
            initialised_ = true;
            return true;
        } catch (const xercesc::XMLException &e) {
            KO_LOG(KO_LOG_SEVERE, "Failed to initialize parser for serviceconfig.xml:  %s",
                   asciiOf(e.getMessage()).c_str());
            ko_setLastError(KO_ERR_CONFIG_PARSE, 0);
            return false;
        }
    }

private:
    bool initialised_ = false;
};

std::unique_ptr<xercesc::SAXParser> makeParser(KOServerConfigHandler2 &handler,
                                               xercesc::SecurityManager &security) {
    auto parser = std::make_unique<xercesc::SAXParser>();
    parser->setValidationScheme(xercesc::SAXParser::Val_Never);
    parser->setDoNamespaces(false);
    parser->setDoSchema(false);
    // A configuration file must never make the daemon fetch anything.
    parser->setLoadExternalDTD(false);
    parser->setDisableDefaultEntityResolution(true);
    parser->setSecurityManager(&security);
    parser->setDocumentHandler(&handler);
    parser->setErrorHandler(&handler);
    parser->setEntityResolver(&handler);
    return parser;
}

enum class FileBytes { kRead, kCannotOpen, kNotRegular, kTooLarge };

FileBytes readWholeFile(const std::string &path, std::string &bytes) {
    // Non-blocking, so a FIFO in place of the file cannot hang the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return FileBytes::kCannotOpen;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return FileBytes::kNotRegular;
    }
    if (info.st_size > kMaxFileSize) {
        ::close(fd);
        return FileBytes::kTooLarge;
    }
    bytes.clear();
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return FileBytes::kCannotOpen;
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
        if (bytes.size() > static_cast<std::size_t>(kMaxFileSize)) {
            ::close(fd);
            return FileBytes::kTooLarge;
        }
    }
    ::close(fd);
    return FileBytes::kRead;
}

bool failParse() {
    KO_LOG(KO_LOG_SEVERE, "Failure parsing config file");
    ko_setLastError(KO_ERR_CONFIG_PARSE, 0);
    return false;
}

bool failParse(const std::string &message) {
    KO_LOG(KO_LOG_SEVERE, "Failure parsing config file: %s", message.c_str());
    ko_setLastError(KO_ERR_CONFIG_PARSE, 0);
    return false;
}

// The parses proper; exceptions are left to the caller.
bool parseFile(const std::string &path) {
    ReaderState &state = readerState();
    xercesc::SecurityManager security;
    security.setEntityExpansionLimit(kEntityExpansionLimit);

    std::string bytes;
    const FileBytes got = readWholeFile(path, bytes);
    if (got == FileBytes::kNotRegular) {
        KO_LOG(KO_LOG_SEVERE, "Configuration file %s is not a regular file", path.c_str());
        return failParse();
    }
    if (got == FileBytes::kTooLarge) {
        KO_LOG(KO_LOG_SEVERE, "Configuration file %s is larger than %lld bytes", path.c_str(),
               static_cast<long long>(kMaxFileSize));
        return failParse();
    }
    KO_LOG(KO_LOG_DEBUG, "Started processing Configuration %s", path.c_str());

    if (got == FileBytes::kRead) {
        // First make sure the whole file is well-formed, so that a broken
        // file changes nothing in the configuration.
        KOServerConfigHandler2 check(state, path, true);
        auto parser = makeParser(check, security);
        xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte *>(bytes.data()),
                                          bytes.size(), path.c_str(), false);
        parser->parse(source);
        if (check.sawFatalError()) {
            for (const ParseDiagnostic &d : check.diagnostics()) KO_LOG(d.severity, "%s", d.text.c_str());
            return failParse();
        }
    }

    KOServerConfigHandler2 handler(state, path, false);
    auto parser = makeParser(handler, security);
    state.parseStatus = 1;
    if (got == FileBytes::kRead) {
        xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte *>(bytes.data()),
                                          bytes.size(), path.c_str(), false);
        parser->parse(source);
    } else {
        // Unreadable: the parser reports why, with the file's name.
        parser->parse(path.c_str());
    }
    if (state.parseStatus != 1) return failParse();
    KO_LOG(KO_LOG_DEBUG, "Completed processing Configuration %s", path.c_str());
    return true;
}

}  // namespace

bool readConfigurationFile(const std::string &path) {
    ParserLibrary library;
    if (!library.initialise()) return false;
    try {
        return parseFile(path);
    } catch (const xercesc::OutOfMemoryException &) {
        return failParse("out of memory");
    } catch (const xercesc::XMLException &e) {
        return failParse(toUtf8(e.getMessage()));
    } catch (const xercesc::SAXException &e) {
        return failParse(toUtf8(e.getMessage()));
    } catch (const std::bad_alloc &) {
        return failParse("out of memory");
    } catch (const std::exception &e) {
        return failParse(e.what());
    }
}

}  // namespace koconfig
