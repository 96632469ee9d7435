// File stream with a synthetic prefix and suffix for the SAX parser.
#include "trace_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kotrace {

TraceInputStream::TraceInputStream(int fd, std::string prefix, std::string suffix, uint64_t *bytesRead)
    : fd_(fd), prefix_(std::move(prefix)), suffix_(std::move(suffix)), bytesRead_(bytesRead) {}

TraceInputStream::~TraceInputStream() {
    if (fd_ >= 0) ::close(fd_);
}

XMLSize_t TraceInputStream::readBytes(XMLByte *toFill, XMLSize_t maxToRead) {
    XMLSize_t done = 0;
    if (prefixDone_ < prefix_.size()) {
        size_t n = std::min(prefix_.size() - prefixDone_, static_cast<size_t>(maxToRead));
        std::memcpy(toFill, prefix_.data() + prefixDone_, n);
        prefixDone_ += n;
        done += n;
    }
    while (done < maxToRead && !fileDone_) {
        ssize_t n = ::read(fd_, toFill + done, maxToRead - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fileDone_ = true;  // a read error ends the stream like the end of the file
            break;
        }
        done += static_cast<XMLSize_t>(n);
        if (bytesRead_ != nullptr) *bytesRead_ += static_cast<uint64_t>(n);
        break;  // hand over what one read gave; the parser asks again
    }
    if (done < maxToRead && fileDone_ && suffixDone_ < suffix_.size()) {
        size_t n = std::min(suffix_.size() - suffixDone_, static_cast<size_t>(maxToRead - done));
        std::memcpy(toFill + done, suffix_.data() + suffixDone_, n);
        suffixDone_ += n;
        done += n;
    }
    pos_ += done;
    return done;
}

TraceInputSource::TraceInputSource(const std::string &path, uint64_t offset, std::string prefix,
                                   std::string suffix, uint64_t *bytesRead)
    : path_(path), offset_(offset), prefix_(std::move(prefix)), suffix_(std::move(suffix)),
      bytesRead_(bytesRead) {}

xercesc::BinInputStream *TraceInputSource::makeStream() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (offset_ > 0 && ::lseek(fd, static_cast<off_t>(offset_), SEEK_SET) < 0) {
        ::close(fd);
        return nullptr;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return new TraceInputStream(fd, prefix_, suffix_, bytesRead_);
}

}  // namespace kotrace
