// heap_writer.cpp: the optimized heap dump files: naming, cycle and file
// numbering, the header and the records.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "heap_writer.h"

namespace jtracer {

namespace {
// Produces the files of a dump cycle, driven by state_. From kIdle, dump writes the header file,
// then a dump file, and then either opens an event file (kBetweenDumps) or ends the cycle. With
// dumpsPerCycle 2 a cycle is 00 header, 01 dump, 02 events, 03 dump. Moves and frees gather in the
// id buffers and reach the event file when a buffer fills or the next dump or finish begins.
// Failures travel as FillerException up to dump and finish, which return the code.
constexpr size_t kMaxFileName = 511;

void le32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
} // namespace

HeapFileWriter::~HeapFileWriter() {
    if (file_)
        std::fclose(file_);
}

std::string HeapFileWriter::nameFile(bool eventFile) {
    // Only a new cycle takes a new stamp; its later files are named in other states and so share
    // the stem.
    if (state_ == kIdle) {
        const time_t now = std::time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        std::snprintf(stamp_, sizeof stamp_, "%.4d%.2d%.2d.%.2d%.2d%.2d", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    char tail[96];
    std::snprintf(tail, sizeof tail, ".%s.%.10d.%.2d.%.2d.trchoh", stamp_, static_cast<int>(s_.processId), cycle_,
                  fileNumber_);
    fileName_ = s_.prefix + tail;
    std::string path = s_.directory + "/" + fileName_;
    if (fileName_.size() > kMaxFileName)
        cannotOpen(path, ENAMETOOLONG, eventFile);
    return path;
}

void HeapFileWriter::cannotOpen(const std::string &path, int error, bool eventFile) {
    if (s_.openFailed)
        s_.openFailed(path.c_str(), error, eventFile);
    throw FillerException{2};
}

void HeapFileWriter::open(const std::string &path, bool eventFile) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_)
        cannotOpen(path, errno, eventFile);
}

void HeapFileWriter::close() {
    if (!file_)
        return;
    FILE *f = file_;
    // Cleared before anything can throw, so that neither finish nor the destructor closes the
    // stream a second time.
    file_ = nullptr;
    // The error flag has to be read while the stream still exists; fclose itself can also fail on
    // data not yet written out.
    const bool bad = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || bad)
        throw FillerException{1};
}

void HeapFileWriter::put(const void *bytes, size_t n) {
    if (!file_)
        throw FillerException{1};
    if (n && (std::fwrite(bytes, 1, n, file_) != n || std::ferror(file_)))
        throw FillerException{1};
}

void HeapFileWriter::putU4(uint32_t v) {
    unsigned char b[4];
    le32(b, v);
    put(b, 4);
}

// Writes tag, count and ids as one record: three moves give 'R', the count 3 and six ids, 29 bytes
// in all. The buffer is cleared only after the last write, so a throw leaves the ids in it.
void HeapFileWriter::flushBuffer(IdBuffer &b) {
    if (b.empty())
        return;
    const uint8_t tag = b.recordTag();
    put(&tag, 1);
    putU4(b.recordCount());
    // Little-endian on disk; the host is little-endian too, but write each
    // id through le32 so the format does not depend on it.
    unsigned char chunk[4 * 256];
    const uint32_t *ids = b.ids();
    for (uint32_t i = 0, n = b.idCount(); i < n;) {
        uint32_t k = 0;
        for (; k < 256 && i < n; ++k, ++i)
            le32(chunk + 4 * k, ids[i]);
        put(chunk, 4 * k);
    }
    b.clear();
}

void HeapFileWriter::addFreed(uint32_t id) {
    if (state_ != kBetweenDumps || !file_)
        return;
    if (!frees_.hasRoom(1))
        flushBuffer(frees_);
    frees_.add(id);
}

void HeapFileWriter::addMoved(uint32_t oldId, uint32_t newId) {
    if (state_ != kBetweenDumps || !file_)
        return;
    // Asking for two places keeps a pair within one record; the 501st move is the first to force a
    // flush.
    if (!moves_.hasRoom(2))
        flushBuffer(moves_);
    moves_.add(oldId);
    moves_.add(newId);
}

void HeapFileWriter::writeClass(uint32_t classId, const std::string &name, uint32_t refStatics, uint32_t interfaces,
                                uint32_t instanceSize) {
    const uint8_t tag = kTagClass;
    put(&tag, 1);
    putU4(classId);
    // Longer names are cut to 65535 bytes, since a plain cast would wrap the length.
    const uint16_t len = static_cast<uint16_t>(name.size() > 0xffff ? 0xffff : name.size());
    const unsigned char l[2] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8)};
    put(l, 2);
    put(name.data(), len);
    putU4(refStatics);
    putU4(interfaces);
    putU4(instanceSize);
}

void HeapFileWriter::writeClassUnload(uint32_t classId) {
    if (state_ != kWritingDump || !file_)
        return;
    const uint8_t tag = kTagClassUnload;
    put(&tag, 1);
    putU4(classId);
}

void HeapFileWriter::writeDump(const char *begin, uint32_t length) {
    unsigned char head[17] = {kTagDump};
    le32(head + 9, 4);
    le32(head + 13, length);
    put(head, sizeof head);
    put(begin, length);
    // Flushing brings a write error to light here. file_ is not null, because put would have
    // thrown first.
    if (std::fflush(file_) != 0)
        throw FillerException{1};
}

int HeapFileWriter::dump(HeapDumpProcessor &processor, const char *begin, const char *end) {
    try {
        // 1. The header file of a new cycle, or the end of the event file.
        if (state_ == kIdle) {
            open(nameFile());
            unsigned char h[kHeapFileHeaderSize] = {};
            h[0] = 0x6f;
            h[1] = 0x0b;
            h[5] = 0x0b;
            le32(h + 21, s_.mhz);
            le32(h + 37, static_cast<uint32_t>(std::time(nullptr)));
            put(h, sizeof h);
            close();
            // Leaving kIdle before the next nameFile call lets the dump file keep the header
            // file's stamp.
            state_ = kWritingDump;
            ++fileNumber_;
        } else if (state_ == kBetweenDumps) {
            // file_ is null when the event file could not be created; the buffers are then empty,
            // as ids are refused without a file.
            if (file_) {
                flushBuffer(moves_);
                flushBuffer(frees_);
                close();
            }
            // A dump follows this event file, so finish must no longer find its path and delete
            // it.
            eventPath_.clear();
            state_ = kWritingDump;
            ++fileNumber_;
        }
        // 2. The dump file.
        open(nameFile());
        state_ = kWritingDump;
        if (s_.dumpFileOpened)
            s_.dumpFileOpened(fileName_.c_str());
        // 3, 4. A new generation; the two passes.
        processor.newGeneration();
        processor.processDump(begin, end);
        // 5. Close.
        close();
        // 6. The cycle goes on, or is complete.
        if (s_.dumpsPerCycle < 1 || processor.generation() % s_.dumpsPerCycle != 0) {
            state_ = kBetweenDumps;
            ++fileNumber_;
        } else {
            fileNumber_ = 0;
            state_ = kIdle;
            ++cycle_;
        }
        // 7. The event file up to the next dump.
        if (state_ == kBetweenDumps) {
            eventPath_ = nameFile(true);
            // A failure here returns 2 although the dump file is already complete.
            open(eventPath_, true);
        }
        return 0;
    } catch (const FillerException &e) {
        return e.code;
    }
}

int HeapFileWriter::finish(HeapDumpProcessor &processor) {
    if (state_ != kBetweenDumps)
        return 0;
    int code = 0;
    try {
        flushBuffer(moves_);
        flushBuffer(frees_);
        close();
    } catch (const FillerException &e) {
        code = e.code;
        // Still open only if a flush threw, since close clears file_ before it throws.
        if (file_) {
            std::fclose(file_);
            file_ = nullptr;
        }
    }
    if (!eventPath_.empty())
        ::unlink(eventPath_.c_str());
    eventPath_.clear();
    // A failed flush leaves ids behind, which must not reach the next cycle's event file.
    moves_.clear();
    frees_.clear();
    fileNumber_ = 0;
    ++cycle_;
    state_ = kIdle;
    // Without this the next cycle would end early: with dumpsPerCycle 3 and one dump done, it
    // would stop after two.
    processor.resetGeneration();
    return code;
}

} // namespace jtracer
