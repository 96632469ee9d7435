// The byte stream the SAX parser reads: a file from a given offset, with an
// optional synthetic prefix and suffix (the root element wrapped around bare
// records). A file of transport units (what a data socket carries: each
// record behind a 10-byte unit header) is read without the headers, each
// unit's bytes followed by a line feed, so that line n of the stream is
// unit n.
#pragma once

#include <xercesc/sax/InputSource.hpp>
#include <xercesc/util/BinInputStream.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kotrace {

enum class Framing { Plain, Units };

constexpr size_t kUnitHeaderSize = 10;

// Decodes a unit header; true and the payload length when h holds one.
bool decodeUnitHeader(const unsigned char *h, size_t available, uint32_t *length);

struct StreamState {
    uint64_t bytesRead = 0;
    uint64_t badFramingBytes = 0;  // bytes skipped because no unit header stood there
    uint64_t firstBadFraming = 0;  // file offset of the first of them
    bool cutUnit = false;          // the file ended inside a unit
};

class TraceInputStream : public xercesc::BinInputStream {
public:
    TraceInputStream(int fd, Framing framing, std::string prefix, std::string suffix, uint64_t offset,
                     StreamState *state);
    ~TraceInputStream() override;
    XMLFilePos curPos() const override { return pos_; }
    XMLSize_t readBytes(XMLByte *toFill, XMLSize_t maxToRead) override;
    const XMLCh *getContentType() const override { return nullptr; }

private:
    bool fill();  // reads more of the file into the buffer; false at its end
    size_t available() const { return end_ - begin_; }

    int fd_;
    Framing framing_;
    std::string prefix_, suffix_;
    size_t prefixDone_ = 0, suffixDone_ = 0;
    bool fileDone_ = false;
    XMLFilePos pos_ = 0;
    uint64_t fileOffset_;  // of buffer_[begin_]
    std::vector<unsigned char> buffer_;
    size_t begin_ = 0, end_ = 0;
    uint32_t unitLeft_ = 0;
    bool newlineDue_ = false;
    StreamState *state_;
};

// Opens path at offset for each stream the parser asks for.
class TraceInputSource : public xercesc::InputSource {
public:
    TraceInputSource(const std::string &path, uint64_t offset, Framing framing, std::string prefix,
                     std::string suffix, StreamState *state);
    xercesc::BinInputStream *makeStream() const override;

private:
    std::string path_;
    uint64_t offset_;
    Framing framing_;
    std::string prefix_, suffix_;
    StreamState *state_;
};

}  // namespace kotrace
