#pragma once
// The merged-image container: several images, each under a 16-byte header with a CRC.
#include <fstream>
#include <istream>
#include <string>

namespace tandrel::device {

// The buffer of an image split out of a merged file. It opens its temporary file at first use and
// once only, so a long list of segments holds no descriptor until each one's turn comes, and a
// handle closed after programming cannot be programmed again.
class TempImageBuf : public std::filebuf {
  public:
    explicit TempImageBuf(std::string path) : _path(std::move(path)) {}
    const std::string& path() const { return _path; }
    // Opens the file unless it was opened before; true when it is open now.
    bool open_once();

  protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
    int_type underflow() override;

  private:
    std::string _path;
    bool _used = false;
};

class TempImageStream : public std::istream {
  public:
    explicit TempImageStream(std::string path) : std::istream(nullptr), _buf(std::move(path)) {
        rdbuf(&_buf);
    }
    TempImageBuf& buffer() { return _buf; }

  private:
    TempImageBuf _buf;
};

}  // namespace tandrel::device
