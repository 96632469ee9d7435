// Running perfwatch under test and parsing its output.
#include "perfwatch_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

// Starts perfwatch in a private temporary directory, lets a test steer it and reads back what
// happened. Input goes in through files and a named pipe; output comes back through files that are
// read again from the start at each poll. start hands the directory to the child through its
// environment, commands need a running child to reach, and waitExit or the destructor collects the
// process. The last part turns sent text into a flat list of elements with a SAX parser.
extern char **environ;

namespace pwtest {

// These paths are macros that the build has to define as string literals.
std::string Paths::perfwatch() { return PWTEST_PERFWATCH; }
std::string Paths::recordingResource() { return PWTEST_RESOURCE_LIB; }
std::string Paths::recordingTransfer() { return PWTEST_TRANSFER_LIB; }
std::string Paths::perfsrc() { return PWTEST_PERFSRC_LIB; }
std::string Paths::qmx() { return PWTEST_QMX_LIB; }

namespace {

// A file that does not exist yet reads as an empty string, so polling may begin before the child
// has created its logs.
std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace

PerfwatchRun::PerfwatchRun() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/perfwatch-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ::mkfifo((dir_ + "/control.fifo").c_str(), 0600);
    std::filesystem::create_directory(dir_ + "/lib");
    // The default library names lead to the recorders, so a run without arguments is recorded too.
    // librec.so and libcomm.so are second names for the same two libraries.
    std::filesystem::create_symlink(Paths::recordingResource(), dir_ + "/lib/libperfsrc.so");
    std::filesystem::create_symlink(Paths::recordingTransfer(), dir_ + "/lib/libqmx.so");
    std::filesystem::create_symlink(Paths::recordingResource(), dir_ + "/lib/librec.so");
    std::filesystem::create_symlink(Paths::recordingTransfer(), dir_ + "/lib/libcomm.so");
}

PerfwatchRun::~PerfwatchRun() {
    // Once a process has been reaped its id may belong to another one, so it must not be signalled
    // any more.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    // The error_code form does not throw on a file system error, which matters in a destructor.
    std::filesystem::remove_all(dir_, ignored);
}

void PerfwatchRun::writeFile(const std::string &name, const std::string &content) const {
    // Written aside and renamed, so the library never reads half a file.
    const std::string temporary = dir_ + "/" + name + ".tmp";
    {
        // The inner block closes the stream, and so flushes it, before the rename makes the file
        // visible.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::filesystem::rename(temporary, dir_ + "/" + name);
}

void PerfwatchRun::start(const std::vector<std::string> &arguments, const std::vector<std::string> &environment) {
    std::vector<std::string> env;
    // Inherited PWTEST_ settings would leak into the run, and a second LD_LIBRARY_PATH would leave
    // open which one counts, so both are dropped before new ones are added.
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0 && std::strncmp(*e, "PWTEST_", 7) != 0) env.push_back(*e);
    env.push_back("LD_LIBRARY_PATH=" + dir_ + "/lib");
    env.push_back("PWTEST_DIR=" + dir_);
    for (const std::string &e : environment) env.push_back(e);
    std::vector<std::string> argv{Paths::perfwatch()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // argp and envp point into the strings of argv and env, so those two vectors must not change
    // until the spawn is done.
    std::vector<char *> argp, envp;
    for (std::string &a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Files instead of pipes let a test read the output at any time, and the child cannot block on
    // a full pipe.
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn returns an error number instead of throwing. The -1 makes waitExit return at
    // once and the destructor skip the kill.
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

void PerfwatchRun::command(const std::string &line) const {
    // A nonblocking open for writing fails while the pipe has no reader. The loop retries 500
    // times at 10 ms, about 5 s, and then the command is dropped without a report.
    int fd = ::open((dir_ + "/control.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    for (int i = 0; fd < 0 && i < 500; ++i) {  // until the library holds its end
        std::this_thread::sleep_for(Millis(10));
        fd = ::open((dir_ + "/control.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) return;
    const std::string text = line + "\n";
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
}

bool PerfwatchRun::commandAndWait(const std::string &line, Millis timeout) {
    // Counted before sending, so the done record of an earlier identical command cannot match; the
    // tests repeat some commands word for word.
    const size_t from = callCount();
    command(line);
    return waitForCall([&](const Call &c) { return c.event == "done" && c.details == line; }, timeout, from)
        .has_value();
}

// A record is a time, an event and optional details: "17 count second 0" gives ms 17, event
// "count" and details "second 0". Just the one separating space is removed.
std::vector<Call> PerfwatchRun::calls() const {
    std::vector<Call> calls;
    std::istringstream in(readAll(dir_ + "/calls.log"));
    std::string line;
    while (std::getline(in, line)) {
        Call call;
        std::istringstream fields(line);
        fields >> call.ms >> call.event;
        std::getline(fields, call.details);
        if (!call.details.empty() && call.details[0] == ' ') call.details.erase(0, 1);
        calls.push_back(call);
    }
    return calls;
}

// Returns the first match at or after from, and index counts from the start of the log. The log is
// searched before the deadline is tested, so a timeout of 0 still makes one full pass.
std::optional<Call> PerfwatchRun::waitForCall(const std::function<bool(const Call &)> &match, Millis timeout,
                                              size_t from, size_t *index) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::vector<Call> all = calls();
        for (size_t i = from; i < all.size(); ++i)
            if (match(all[i])) {
                if (index != nullptr) *index = i;
                return all[i];
            }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(Millis(5));
    }
}

std::optional<Call> PerfwatchRun::waitForEvent(const std::string &event, Millis timeout, size_t from,
                                               size_t *index) const {
    return waitForCall([&](const Call &c) { return c.event == event; }, timeout, from, index);
}

// Messages contain newlines, so they are stored as a length line, the bytes and a closing newline.
// With "5\nhello\n" the newline is at 1, the message starts at 2 and the next record at 1 + 1 + 5
// + 1 = 8.
std::vector<std::string> PerfwatchRun::sent() const {
    const std::string log = readAll(dir_ + "/sent.log");
    std::vector<std::string> messages;
    size_t at = 0;
    while (at < log.size()) {
        const size_t newline = log.find('\n', at);
        if (newline == std::string::npos) break;
        const size_t length = std::stoul(log.substr(at, newline - at));
        if (newline + 1 + length + 1 > log.size()) break;  // still being written
        messages.push_back(log.substr(newline + 1, length));
        at = newline + 1 + length + 1;
    }
    return messages;
}

// Gives the exit status, or -1 if the child did not start, ran past the timeout or died by a
// signal. After one success the child is gone, and a further call would wait out its timeout.
int PerfwatchRun::waitExit(Millis timeout) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(Millis(5));
    }
}

std::string PerfwatchRun::standardOutput() const { return readAll(dir_ + "/stdout"); }
std::string PerfwatchRun::standardError() const { return readAll(dir_ + "/stderr"); }

// ------------------------------------------------------------------ XML

namespace {

using namespace xercesc;

// Xerces allocates the converted text, so it is copied and then handed back with release.
std::string transcode(const XMLCh *text) {
    char *bytes = XMLString::transcode(text);
    std::string result = bytes != nullptr ? bytes : "";
    XMLString::release(&bytes);
    return result;
}

// Flattens the document by depth: 1 is the added root, 2 an element to collect, and 3 or more its
// content, whose text goes to the element collected last.
class Collector : public DefaultHandler {
public:
    explicit Collector(std::vector<Element> *elements) : elements_(elements) {}
    void startElement(const XMLCh *const, const XMLCh *const, const XMLCh *const qname,
                      const Attributes &attributes) override {
        ++depth_;
        if (depth_ != 2) return;  // children of the root only; <description> is text
        Element element;
        element.name = transcode(qname);
        for (XMLSize_t i = 0; i < attributes.getLength(); ++i)
            element.attributes[transcode(attributes.getQName(i))] = transcode(attributes.getValue(i));
        elements_->push_back(element);
    }
    void endElement(const XMLCh *const, const XMLCh *const, const XMLCh *const) override { --depth_; }
    void characters(const XMLCh *const chars, const XMLSize_t length) override {
        // Text above depth 3 is the line breaks between and inside the elements, which would
        // otherwise end up in text.
        if (depth_ < 3 || elements_->empty()) return;
        std::u16string text(chars, length);
        // A parser may deliver one text in several parts, so they are appended.
        elements_->back().text += transcode(text.c_str());
    }
    void fatalError(const SAXParseException &e) override { throw e; }

private:
    std::vector<Element> *elements_;
    int depth_ = 0;
};

struct XercesRuntime {
    XercesRuntime() { XMLPlatformUtils::Initialize(); }
};

}  // namespace

// Appends to elements without clearing it; after a failure it still holds what was read before the
// error.
bool parseElements(const std::string &text, std::vector<Element> *elements, std::string *error) {
    static XercesRuntime runtime;
    // The sent text is a row of sibling elements, while XML allows a single root. Without a
    // declaration it is read as UTF-8, so a stray high byte fails the parse.
    const std::string document = "<root>" + text + "</root>";
    std::unique_ptr<SAX2XMLReader> parser(XMLReaderFactory::createXMLReader());
    parser->setFeature(XMLUni::fgSAX2CoreValidation, false);
    parser->setFeature(XMLUni::fgSAX2CoreNameSpaces, false);
    parser->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
    Collector collector(elements);
    parser->setContentHandler(&collector);
    parser->setErrorHandler(&collector);
    // The source refers to the bytes of document without copying them, so document has to outlive
    // the parse.
    MemBufInputSource source(reinterpret_cast<const XMLByte *>(document.data()), document.size(), "perfwatch");
    try {
        parser->parse(source);
    } catch (const SAXParseException &e) {
        *error = transcode(e.getMessage()) + " at column " + std::to_string(e.getColumnNumber());
        return false;
    } catch (...) {
        *error = "parse failed";
        return false;
    }
    return true;
}

}  // namespace pwtest
