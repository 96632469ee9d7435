// File requests (CMD_MANAGE_FILE): numbered transfer locations for the file
// server, and deleting files of the file-transfer directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon.h"

#define KO_MODULE "fileRequest"

namespace {

// File-transfer names handed out: 0, 1, 2, ... (guarded by the registry lock).
uint32_t g_fileRequestCounter = 0;

// Deletes a file of the file-transfer directory. Only a plain file name is
// accepted: a client must not reach any other file the daemon can delete.
void deleteTransferFile(const KOCmdManageFile &request, ClientEntry *client) {
    const KOSTRING &name = request.fileName;
    bool plain = name.length > 0 && name.data != nullptr && std::strlen(name.data) == name.length &&
                 std::strchr(name.data, '/') == nullptr && std::strstr(name.data, "..") == nullptr &&
                 std::strcmp(name.data, ".") != 0;
    std::string path = fileTransferDirectory() + "/" + (plain ? name.data : "");
    struct stat info {};
    if (plain && ::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) plain = false;
    if (!plain) {
        KO_LOG(KO_LOG_WARNING, "Refused to delete %s: only plain files of the file-transfer directory may be deleted",
               text(name));
        sendErrorReport("QMX011", "File deletion refused", request.context, client);
        return;
    }
    if (::unlink(path.c_str()) != 0) {
        KO_LOG(KO_LOG_WARNING, "Could not delete file %s: %s", path.c_str(), std::strerror(errno));
        return;
    }
    KO_LOG(KO_LOG_INFORMATION, "Deleted file %s", path.c_str());
}

}  // namespace

std::string fileTransferDirectory() {
    const char *configured = std::getenv("KO_FILE_TRANSFER_DIR");
    if (configured != nullptr && configured[0] != '\0') return configured;
    return g_configurationDirectory + "/../files";
}

void handleManageFile(Command *command, Connection *connection, ClientEntry *client) {
    const KOCmdManageFile &request = command->info.manage_file;
    if (request.operation == 1 || request.operation == 2) {
        Message *message = newMessage();
        Command *reply = addCommand(message, CMD_FILE_LOCATION);
        reply->info.file_location.context = request.context;
        reply->info.file_location.port = g_config->filePort;
        setString(&reply->info.file_location.name, std::to_string(g_fileRequestCounter++).c_str());
        sendMessage(message, connection);
        ko_destroyMessage(message, 1);
    } else if (request.operation == 3) {
        deleteTransferFile(request, client);
    }
}

