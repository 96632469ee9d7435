// File stream with a synthetic prefix and suffix, and the unit deframing,
// for the SAX parser.
#include "trace_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kotrace {

// Feeds the SAX parser one continuous byte stream made of the prefix, the file's bytes from an
// offset and the suffix. The source opens a new descriptor for each stream, and the stream reads
// through a refillable buffer; in unit framing it strips each header and adds a line feed after
// each payload. Bytes where no valid header stands are skipped one at a time. Byte counts and
// damage go to a StreamState that the caller owns and that must outlive the streams.
bool decodeUnitHeader(const unsigned char *h, size_t available, uint32_t *length) {
    if (available < kUnitHeaderSize) return false;
    if (h[0] != 0x4B || h[1] != 0x55 || h[2] != 1 || h[3] > 2 || h[4] != 0 || h[5] != 0) return false;
    // The length is big-endian: bytes 00 00 01 2C give 300.
    uint32_t n = (uint32_t{h[6]} << 24) | (uint32_t{h[7]} << 16) | (uint32_t{h[8]} << 8) | uint32_t{h[9]};
    if (n > 0xFFFF) return false;
    *length = n;
    return true;
}

TraceInputStream::TraceInputStream(int fd, Framing framing, std::string prefix, std::string suffix,
                                   uint64_t offset, StreamState *state)
    : fd_(fd), framing_(framing), prefix_(std::move(prefix)), suffix_(std::move(suffix)), fileOffset_(offset),
      buffer_(256 * 1024), state_(state) {}

TraceInputStream::~TraceInputStream() {
    if (fd_ >= 0) ::close(fd_);
}

// Moves the unread bytes to the front, then reads once behind them. It is called only with fewer
// than kUnitHeaderSize bytes left, so there is room; with a full buffer, read would return 0 and
// look like the end of the file.
bool TraceInputStream::fill() {
    if (fileDone_) return false;
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, available());
        end_ -= begin_;
        begin_ = 0;
    }
    for (;;) {
        ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fileDone_ = true;  // a read error ends the stream like the end of the file
            return false;
        }
        end_ += static_cast<size_t>(n);
        state_->bytesRead += static_cast<uint64_t>(n);
        return true;
    }
}

XMLSize_t TraceInputStream::readBytes(XMLByte *toFill, XMLSize_t maxToRead) {
    XMLSize_t done = 0;
    if (prefixDone_ < prefix_.size()) {
        size_t n = std::min(prefix_.size() - prefixDone_, static_cast<size_t>(maxToRead));
        std::memcpy(toFill, prefix_.data() + prefixDone_, n);
        prefixDone_ += n;
        done += n;
    }
    while (done < maxToRead) {
        if (framing_ == Framing::Units) {
            // The line feed may have to wait for the next call when toFill is full, so it is kept
            // as a flag.
            if (newlineDue_) {
                toFill[done++] = '\n';
                newlineDue_ = false;
                continue;
            }
            if (unitLeft_ == 0) {
                if (available() < kUnitHeaderSize && !fill() && available() < kUnitHeaderSize) {
                    // One to nine bytes left over are a cut header. They are dropped so that the
                    // buffer counts as empty and the suffix can follow.
                    if (available() > 0) state_->cutUnit = true;
                    begin_ = end_;
                    break;
                }
                if (available() < kUnitHeaderSize) continue;
                uint32_t length = 0;
                if (!decodeUnitHeader(buffer_.data() + begin_, available(), &length)) {
                    // No header here: skip a byte at a time to the next one.
                    if (state_->badFramingBytes++ == 0) state_->firstBadFraming = fileOffset_;
                    ++begin_;
                    ++fileOffset_;
                    continue;
                }
                begin_ += kUnitHeaderSize;
                fileOffset_ += kUnitHeaderSize;
                unitLeft_ = length;
                // An empty unit still yields its line feed, or the line numbers of later units
                // would be off by one.
                if (length == 0) newlineDue_ = true;
                continue;
            }
            if (available() == 0 && !fill()) {
                state_->cutUnit = true;
                break;
            }
            size_t n = std::min({static_cast<size_t>(unitLeft_), available(), static_cast<size_t>(maxToRead - done)});
            std::memcpy(toFill + done, buffer_.data() + begin_, n);
            begin_ += n;
            fileOffset_ += n;
            done += n;
            unitLeft_ -= static_cast<uint32_t>(n);
            if (unitLeft_ == 0) newlineDue_ = true;
            continue;
        }
        if (available() == 0 && !fill()) break;
        size_t n = std::min(available(), static_cast<size_t>(maxToRead - done));
        std::memcpy(toFill + done, buffer_.data() + begin_, n);
        begin_ += n;
        fileOffset_ += n;
        done += n;
        break;  // hand over what one read gave; the parser asks again
    }
    // The suffix goes out only once the file is used up and the last unit's line feed is
    // delivered; a return of 0 after that tells the parser that the stream has ended.
    if (done < maxToRead && fileDone_ && available() == 0 && !newlineDue_ && suffixDone_ < suffix_.size()) {
        size_t n = std::min(suffix_.size() - suffixDone_, static_cast<size_t>(maxToRead - done));
        std::memcpy(toFill + done, suffix_.data() + suffixDone_, n);
        suffixDone_ += n;
        done += n;
    }
    // Counts what the parser got, prefix, line feeds and suffix included, so it differs from
    // fileOffset_.
    pos_ += done;
    return done;
}

TraceInputSource::TraceInputSource(const std::string &path, uint64_t offset, Framing framing, std::string prefix,
                                   std::string suffix, StreamState *state)
    : path_(path), offset_(offset), framing_(framing), prefix_(std::move(prefix)), suffix_(std::move(suffix)),
      state_(state) {}

xercesc::BinInputStream *TraceInputSource::makeStream() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (offset_ > 0 && ::lseek(fd, static_cast<off_t>(offset_), SEEK_SET) < 0) {
        ::close(fd);
        return nullptr;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The caller owns the stream, whose destructor closes fd.
    return new TraceInputStream(fd, framing_, prefix_, suffix_, offset_, state_);
}

}  // namespace kotrace
