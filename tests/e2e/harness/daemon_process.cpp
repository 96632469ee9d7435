// Starting the real koserver as a child process with a home, pipe directory
// and port of its own, watching it, and cleaning up after it.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ko_e2e.h"
#include "../../../shm/include/koshm_layout.h"

// Runs a daemon as a child process in a directory of its own and lets tests watch, signal and end
// it. The constructor writes the configuration before start() spawns the program, and waitReady()
// then polls until the daemon can be reached. The methods that wait for the child share pid_,
// status_ and reaped_: whichever collects it sets reaped_, and after that the pid is neither
// waited for nor signalled again. stop() kills a daemon that is still uncollected and uses its log
// to find the shared memory it left behind. ChildProcess is a plain sleeping child that follows
// the same rule about collecting.
extern char **environ;

namespace koe2e {

const char *const kServicePath = KO_SERVICE_PATH;

namespace {

bool listensOn(uint16_t port) {
    // A LISTEN (0A) entry for the port in /proc/net/tcp; looking there does
    // not make a connection the daemon would log and serve.
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    // Room for the colon, four hex digits and the terminating null: port 10002 gives ":2712", in
    // the upper case the kernel prints.
    char wanted[8];
    std::snprintf(wanted, sizeof(wanted), ":%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // Comparing the last five characters of a local address such as "0100007F:2712" finds the
        // port on whatever address it is bound to. The heading line drops out because its fourth
        // field is not "0A".
        if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
    }
    return false;
}

// The attributes are appended straight to the element name, so rootAttributes has to begin with a
// space. Values a test gives are kept and defaults fill in the missing ones: with no attributes
// and port 5000 the element gets port="5000", then the default level and UUID.
std::string configFor(const DaemonOptions &options, uint16_t port) {
    std::string attributes = options.rootAttributes;
    auto has = [&attributes](const char *name) { return attributes.find(std::string(name) + "=") != std::string::npos; };
    if (!has("port")) attributes += " port=\"" + std::to_string(port) + "\"";
    if (!has("loggingLevel")) attributes += " loggingLevel=\"DEBUG\"";
    if (!has("nodeUUID")) attributes += " nodeUUID=\"00000000-1111-2222-3333-444444444444\"";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AgentControllerConfiguration" + attributes + ">\n" +
           options.body + "\n</AgentControllerConfiguration>\n";
}

// The process that created the data channel of that name, read from the
// control block of its segment (mapped read-only: nothing in the segment
// changes, not even its attach count); 0 when the name holds no channel.
// The inode of what was read goes to *inode.
uint32_t channelCreator(const std::string &channel, ino_t *inode) {
    const int fd = ::shm_open(("/OSSMEM" + channel).c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return 0;
    struct stat info {};
    uint32_t creator = 0;
    void *map = MAP_FAILED;
    // Touching a mapped page that lies beyond the end of the object raises SIGBUS, so a segment
    // too short for its header is not mapped at all.
    if (::fstat(fd, &info) == 0 && info.st_size >= static_cast<off_t>(OSSMEM_REGION_OFFSET))
        map = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    // The mapping outlives the closed descriptor. The inode comes from fstat on that same
    // descriptor, so it identifies the segment that was read even if the name is reused later.
    if (map == MAP_FAILED) return 0;
    *inode = info.st_ino;
    const auto *base = static_cast<const unsigned char *>(map);
    const auto size = static_cast<uint64_t>(info.st_size);
    const auto *header = reinterpret_cast<const ossSegmentHeader *>(base);
    // The control block is the fixed area of the block with the ring's key,
    // found through the segment's bucket table (bucket: the key's bytes
    // summed).
    constexpr uint32_t key = RAMBO_KEY;
    // A key of 0x01020304 would sum to 1 + 2 + 3 + 4 = 10 before the remainder is taken.
    constexpr uint32_t bucket =
        ((key & 0xFF) + ((key >> 8) & 0xFF) + ((key >> 16) & 0xFF) + (key >> 24)) % OSSMEM_BUCKETS;
    uint32_t offset = header->buckets[bucket];
    // Offset 0 ends a chain. The step limit ends the walk if damaged links form a circle.
    for (int steps = 0; offset != 0 && steps < 1024; ++steps) {
        // The offsets come from memory another process writes, so each one is checked for
        // alignment and for room for both structures before it is followed. A bad one ends the
        // walk with creator still 0.
        if (offset % 4 != 0 || offset + sizeof(ossBlockHeader) + sizeof(ossRamboCB) > size) break;
        const auto *block = reinterpret_cast<const ossBlockHeader *>(base + offset);
        if (block->marker != OSSMEM_MARKER) break;
        if (block->key == key) {
            const auto *cb = reinterpret_cast<const ossRamboCB *>(base + offset + sizeof(ossBlockHeader));
            // The first block with the key ends the search either way; if its size or eye-catcher
            // does not fit, the result stays 0.
            if (block->fixedSize >= sizeof(ossRamboCB) && std::memcmp(cb->eyeCatcher, RAMBO_CB_EYE, 8) == 0)
                creator = cb->creatorPid;
            break;
        }
        offset = block->next;
    }
    ::munmap(map, static_cast<std::size_t>(info.st_size));
    return creator;
}

}  // namespace

// Also in /proc/net/tcp6: a Java server on the wildcard address listens
// there (dual stack).
bool listensOnIPv6(uint16_t port) {
    // If the file cannot be opened, the loop does not run and the answer is false. Addresses are
    // longer here than in the IPv4 table, but the port suffix has the same form, so the same
    // comparison works.
    std::ifstream tcp("/proc/net/tcp6");
    std::string line;
    char wanted[8];
    std::snprintf(wanted, sizeof(wanted), ":%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
    }
    return false;
}

bool isListening(uint16_t port) { return listensOn(port) || listensOnIPv6(port); }

// The port is looked at before the deadline, so even a zero timeout gets one check.
bool waitListening(uint16_t port, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!isListening(port)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Binding to port 0 on the first address lets the kernel choose a port, which is then tried on
// each address in the list. The list must not be empty, because front() is used without a check. A
// failed attempt moves on to the next, up to a hundred.
uint16_t freePort(const std::vector<std::string> &addresses) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, addresses.front().c_str(), &address.sin_addr);
        socklen_t length = sizeof(address);
        if (::bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            ::getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            ::close(probe);
            continue;
        }
        uint16_t port = ntohs(address.sin_port);
        ::close(probe);
        // The kernel may offer 10002, but it is not handed out; the attempt still counts towards
        // the hundred.
        if (port == 10002) continue;
        bool freeEverywhere = true;
        for (const std::string &other : addresses) {
            int check = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(port);
            ::inet_pton(AF_INET, other.c_str(), &at.sin_addr);
            if (::bind(check, reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0) freeEverywhere = false;
            ::close(check);
        }
        if (freeEverywhere) return port;
    }
    throw std::runtime_error("no free port");
}

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/ko-e2e-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // KO_E2E_KEEP=1 keeps the directories (logs, configuration) for a look
    // after a failure.
    const char *keep = std::getenv("KO_E2E_KEEP");
    if (keep != nullptr && keep[0] == '1') {
        std::fprintf(stderr, "kept %s\n", path_.c_str());
        return;
    }
    // The error_code overload reports file errors instead of throwing; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that does not exist reads as an empty string, so the log and output readers can be polled
// before the daemon has created their files.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void makeDirectories(const std::string &path) {
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
}

// The order matters: the address is settled before a port is sought on it, and prepare runs after
// the configuration is written, so it can change or replace that file before the daemon starts.
Daemon::Daemon(DaemonOptions options) {
    pipeDir_ = home() + "/pipes";
    makeDirectories(pipeDir_);
    makeDirectories(configDirectory());
    if (!options.listenAddress.empty()) address_ = options.listenAddress;
    port_ = options.port != 0 ? options.port : freePort({address_});
    if (options.writeConfig) writeFile(configDirectory() + "/serviceconfig.xml", configFor(options, port_));
    if (options.prepare) options.prepare(configDirectory());
    start(options);
}

Daemon::~Daemon() { stop(); }

void Daemon::start(const DaemonOptions &options) {
    std::vector<std::string> environment;
    // Inherited values of these variables are dropped, so the settings of the shell that runs the
    // tests do not reach the daemon. CLASSPATH is passed on only if a test supplies it.
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (text.rfind("KOSERVER_HOME=", 0) == 0 || text.rfind("KO_PIPE_DIR=", 0) == 0 ||
            text.rfind("KO_LISTEN_ADDRESS=", 0) == 0 || text.rfind("CLASSPATH=", 0) == 0)
            continue;
        environment.push_back(text);
    }
    // Extra variables win over the harness's own of the same name.
    auto given = [&options](const std::string &name) {
        for (const std::string &extra : options.environment)
            if (extra.rfind(name + "=", 0) == 0) return true;
        return false;
    };
    if (options.setHome && !given("KOSERVER_HOME")) environment.push_back("KOSERVER_HOME=" + home());
    if (!given("KO_PIPE_DIR")) environment.push_back("KO_PIPE_DIR=" + pipeDir_);
    if (!options.listenAddress.empty()) environment.push_back("KO_LISTEN_ADDRESS=" + options.listenAddress);
    for (const std::string &extra : options.environment) environment.push_back(extra);

    // envp points into the strings of environment, so that vector must not change between here and
    // the spawn.
    std::vector<char *> envp;
    for (std::string &text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string program = options.program.empty() ? std::string(KO_SERVER_PATH) : options.program;
    if (!options.programLink.empty()) {
        std::string link = home() + "/" + options.programLink;
        makeDirectories(std::filesystem::path(link).parent_path().string());
        // A link that already exists is accepted and used as it is.
        if (::symlink(program.c_str(), link.c_str()) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot link " + link + ": " + std::strerror(errno));
        program = link;
    }
    // The file to run is taken from program, so argv0 can differ from it and show the daemon
    // another name for itself.
    std::string argv0 = !options.argv0.empty() ? options.argv0 : program;
    char *argv[] = {argv0.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = home() + "/stdout.txt";
    std::string err = home() + "/stderr.txt";
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC discards the output of an earlier start in the same home.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string cwd = options.workingDirectory.empty() ? home() : options.workingDirectory;
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself and need not set errno, so rc is what goes to
    // strerror.
    if (rc != 0) throw std::runtime_error(std::string("cannot start koserver: ") + std::strerror(rc));
    if (options.waitUntilReady && !waitReady(kWait))
        throw std::runtime_error("koserver did not become ready; stderr: " + standardError() +
                                 " stdout: " + standardOutput());
}

// Ready means two things at once: the port is in LISTEN state in the IPv4 table, and the komaster
// path exists as a socket. A daemon that exits meanwhile ends the wait early instead of using up
// the timeout.
bool Daemon::waitReady(Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string master = pipeDir_ + "/QDXAC/komaster";
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat info {};
        if (listensOn(port_) && ::stat(master.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return true;
        if (!running()) return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string Daemon::standardError() const { return readFile(home() + "/stderr.txt"); }
std::string Daemon::standardOutput() const { return readFile(home() + "/stdout.txt"); }
std::string Daemon::serviceLog() const { return readFile(configDirectory() + "/servicelog.log"); }

// The whole log is read again on each round, and it is searched before the deadline is checked, so
// a zero timeout still gets one look.
bool Daemon::waitForLog(const std::string &needle, Millis timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (serviceLog().find(needle) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// Counts lines, not occurrences: a line that holds the needle twice adds one.
int Daemon::countLog(const std::string &needle) const {
    std::istringstream log(serviceLog());
    std::string line;
    int count = 0;
    while (std::getline(log, line))
        if (line.find(needle) != std::string::npos) ++count;
    return count;
}

// Returns the exit code, or -1 both on timeout and when a signal ended the daemon; running() tells
// the two apart. If running() collected the child earlier, the loop is skipped and the status it
// stored is used.
int Daemon::waitForExit(Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
        pid_t done = ::waitpid(pid_, &status_, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool Daemon::running() {
    if (reaped_ || pid_ <= 0) return false;
    // With WNOHANG the result is 0 while the child lives. Once it has ended, this call collects it
    // and keeps its status for waitForExit().
    pid_t done = ::waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

// Does nothing for a daemon that was already collected, so it can be called more than once.
void Daemon::stop() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    // Waiting for the real end means that the log read below is final and the daemon can create no
    // more channels.
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // A daemon ended by a signal leaves the shared memory of its data
    // channels behind: remove the ones its log says it created that are
    // still its own. Names are host-wide: one this daemon released may be
    // another daemon's current channel by now, which stays.
    const std::string marker = "Created data channel with name ";
    std::string log = serviceLog();
    for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        std::size_t start = at + marker.size();
        // The name runs up to the next space: "... with name abc for" gives "abc". An entry with
        // no space after the name, such as a last line cut short, is skipped.
        std::size_t end = log.find(' ', start);
        if (end == std::string::npos) continue;
        const std::string channel = log.substr(start, end - start);
        ino_t inode = 0;
        // A name without a readable channel gives 0, which cannot match since pid_ is positive
        // here. That also covers a name logged twice, whose segment went on the first pass.
        if (channelCreator(channel, &inode) != static_cast<uint32_t>(pid_)) continue;
        // Still the segment that was read (not removed and made again meanwhile).
        struct stat now {};
        // On Linux, POSIX shared memory objects appear as files in /dev/shm, so stat by name shows
        // which segment holds the name now.
        if (::stat(("/dev/shm/OSSMEM" + channel).c_str(), &now) == 0 && now.st_ino == inode)
            ::shm_unlink(("/OSSMEM" + channel).c_str());
    }
}

void Daemon::signal(int signal) {
    // Once a child is collected the system may give its pid to another process, which this signal
    // would then hit.
    if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

// Counts the entries of the daemon's fd directory in /proc. increment(error) is used because ++
// would throw if the daemon went away during the walk; a directory that cannot be opened gives 0.
int Daemon::openDescriptors() const {
    int count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

int Daemon::threadCount() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    // The line looks like "Threads:", a tab, then the number. The label is 8 characters long and
    // atoi skips the tab. The result is -1 if no such line can be read.
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

// The child sleeps for 300 seconds, so it goes away by itself even if the test program dies before
// end() runs.
ChildProcess::ChildProcess() {
    char program[] = "/bin/sleep";
    char seconds[] = "300";
    char *argv[] = {program, seconds, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int rc = ::posix_spawn(&pid_, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start /bin/sleep");
}

ChildProcess::~ChildProcess() { end(); }

// *signal is set by the call that collects the child: the signal number, or 0 after a normal exit.
// If the child was already collected, the result is true and *signal is left untouched.
bool ChildProcess::waitForEnd(Millis timeout, int *signal) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            if (signal != nullptr) *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void ChildProcess::end() {
    if (reaped_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Collecting the killed child keeps it from staying behind as a zombie; a wait interrupted by
    // a signal is repeated.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

}  // namespace koe2e
