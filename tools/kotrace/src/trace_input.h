// The byte stream the SAX parser reads: a file from a given offset, with an
// optional synthetic prefix and suffix (the root element wrapped around bare
// records).
#pragma once

#include <xercesc/sax/InputSource.hpp>
#include <xercesc/util/BinInputStream.hpp>

#include <cstdint>
#include <string>

namespace kotrace {

class TraceInputStream : public xercesc::BinInputStream {
public:
    TraceInputStream(int fd, std::string prefix, std::string suffix, uint64_t *bytesRead);
    ~TraceInputStream() override;
    XMLFilePos curPos() const override { return pos_; }
    XMLSize_t readBytes(XMLByte *toFill, XMLSize_t maxToRead) override;
    const XMLCh *getContentType() const override { return nullptr; }

private:
    int fd_;
    std::string prefix_, suffix_;
    size_t prefixDone_ = 0, suffixDone_ = 0;
    bool fileDone_ = false;
    XMLFilePos pos_ = 0;
    uint64_t *bytesRead_;
};

// Opens path at offset for each stream the parser asks for.
class TraceInputSource : public xercesc::InputSource {
public:
    TraceInputSource(const std::string &path, uint64_t offset, std::string prefix, std::string suffix,
                     uint64_t *bytesRead);
    xercesc::BinInputStream *makeStream() const override;

private:
    std::string path_;
    uint64_t offset_;
    std::string prefix_, suffix_;
    uint64_t *bytesRead_;
};

}  // namespace kotrace
