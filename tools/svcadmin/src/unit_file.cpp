// The systemd unit of an installed service: its text, writing it with its
// enablement link, and removing both. While systemd runs (and the unit
// directory is the system's), the manager is told to reload, and a removed
// service is stopped first.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "svcadmin.h"

extern char **environ;

namespace svcadmin {

namespace {

constexpr const char *kWantedBy = "multi-user.target";

bool systemdManagesUnitDirectory() {
    const char *custom = std::getenv("KO_SERVICE_UNIT_DIR");
    struct stat info {};
    return (custom == nullptr || custom[0] == '\0') && ::stat("/run/systemd/system", &info) == 0;
}

// Runs systemctl with the arguments, ignoring its result (the manager may
// not know the unit yet, or not at all).
void systemctl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "systemctl");
    std::vector<char *> argv;
    for (std::string &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ) != 0) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The program path as one word of a unit's command line: quoted, with
// backslash and quote escaped, and '%' and '$' doubled so that neither
// specifiers nor variables are expanded in it.
std::string commandWord(const std::string &path) {
    std::string word = "\"";
    for (char c : path) {
        if (c == '\\' || c == '"') word += '\\';
        if (c == '%') word += '%';
        if (c == '$') word += '$';
        word += c;
    }
    return word + "\"";
}

// A value of Environment=: quoted, backslash and quote escaped, '%'
// doubled.
std::string environmentWord(const std::string &assignment) {
    std::string word = "\"";
    for (char c : assignment) {
        if (c == '\\' || c == '"') word += '\\';
        if (c == '%') word += '%';
        word += c;
    }
    return word + "\"";
}

// The install directory of a program path <install>/bin/koservice.
std::string installOf(const std::string &programPath) {
    std::string directory = programPath.substr(0, programPath.rfind('/'));
    return directory.substr(0, directory.rfind('/'));
}

std::string unitPath(const std::string &name) { return unitDirectory() + "/" + name + ".service"; }
std::string wantsPath(const std::string &name) {
    return unitDirectory() + "/" + kWantedBy + ".wants/" + name + ".service";
}

}  // namespace

std::string unitDirectory() {
    const char *custom = std::getenv("KO_SERVICE_UNIT_DIR");
    std::string path = custom != nullptr && custom[0] != '\0' ? custom : "/etc/systemd/system";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string unitText(const std::string &name, const std::string &programPath) {
    for (unsigned char c : programPath)
        if (c < 32 || c == 127) return "";
    return "[Unit]\n"
           "Description=" + name + "\n"
           "After=network.target\n"
           "\n"
           "[Service]\n"
           "Type=notify\n"
           "NotifyAccess=main\n"
           // The embedded VM finds the secure server and the file server
           // through the class path.
           "Environment=" + environmentWord("CLASSPATH=" + installOf(programPath) + "/java/secureserver.jar:" +
                                            installOf(programPath) + "/java/fileserver.jar") + "\n"
           "ExecStart=" + commandWord(programPath) + "\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           // Exit status 1 is a configuration the service cannot start
           // with: restarting would only fail again.
           "RestartPreventExitStatus=1\n"
           "TimeoutStopSec=30\n"
           "\n"
           "[Install]\n"
           "WantedBy=" + std::string(kWantedBy) + "\n";
}

std::string installUnit(const std::string &name, const std::string &programPath) {
    std::string text = unitText(name, programPath);
    if (text.empty()) return "the install path holds control characters";
    std::string directory = unitDirectory();
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST)
        return "cannot create " + directory + ": " + std::strerror(errno);
    std::string path = unitPath(name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) return "the service " + name + " already exists (" + path + ")";
        return "cannot create " + path + ": " + std::strerror(errno);
    }
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            std::string reason = "cannot write " + path + ": " + std::strerror(put < 0 ? errno : EIO);
            ::close(fd);
            ::unlink(path.c_str());
            return reason;
        }
        done += static_cast<std::size_t>(put);
    }
    if (::close(fd) != 0) {
        std::string reason = "cannot write " + path + ": " + std::strerror(errno);
        ::unlink(path.c_str());
        return reason;
    }
    // Started automatically: the link systemctl enable would make.
    std::string wants = directory + "/" + kWantedBy + ".wants";
    if ((::mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) ||
        (::symlink(("../" + name + ".service").c_str(), wantsPath(name).c_str()) != 0 && errno != EEXIST)) {
        std::string reason = "cannot enable the service in " + wants + ": " + std::strerror(errno);
        ::unlink(path.c_str());
        return reason;
    }
    if (systemdManagesUnitDirectory()) systemctl({"daemon-reload"});
    return "";
}

std::string removeUnit(const std::string &name) {
    std::string path = unitPath(name);
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return "no service " + name + " (" + path + ": " + std::strerror(errno) + ")";
    bool managed = systemdManagesUnitDirectory();
    if (managed) systemctl({"stop", name + ".service"});
    ::unlink(wantsPath(name).c_str());
    if (::unlink(path.c_str()) != 0) return "cannot remove " + path + ": " + std::strerror(errno);
    if (managed) systemctl({"daemon-reload"});
    return "";
}

}  // namespace svcadmin
