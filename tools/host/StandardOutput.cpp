#include "StandardOutput.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string>

#include "StopSignals.h"

namespace fmrhost {

namespace {

// An output buffer over a file descriptor that remembers the first write error and
// drops everything after it (a failed stream writes nothing more).
class DescriptorBuffer : public std::streambuf {
public:
    explicit DescriptorBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }

    int error() const { return error_; }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
            if (traits_type::to_char_type(c) == '\n' && !drain()) return traits_type::eof();
        }
        return traits_type::not_eof(c);
    }

    // Whole lines go out as they are made (a terminal, a pipe and a file alike), in
    // their order with standard error's.
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        const std::streamsize put = std::streambuf::xsputn(text, count);
        if (std::memchr(text, '\n', size_t(put)) != nullptr && !drain()) return 0;
        return put;
    }

    int sync() override { return drain() ? 0 : -1; }

private:
    // Writes what is held; false once any write has failed.
    bool drain() {
        const char* from = pbase();
        while (error_ == 0 && from < pptr()) {
            const ssize_t n = ::write(fd_, from, size_t(pptr() - from));
            if (n > 0)
                from += n;
            else if (n < 0 && errno != EINTR)
                error_ = errno;
            else if (n == 0)
                error_ = EIO;
        }
        setp(buffer_, buffer_ + sizeof buffer_);
        return error_ == 0;
    }

    const int fd_;
    int error_ = 0;
    char buffer_[8192];
};

DescriptorBuffer* standardOutput = nullptr;
bool outputClosedByCaller = false;

}  // namespace

void installStandardOutput(bool closedByCaller) {
    // Never destroyed: std::cout is flushed once more when the standard streams go, after
    // every static object of the program.
    static DescriptorBuffer* const buffer = new DescriptorBuffer(STDOUT_FILENO);
    standardOutput = buffer;
    outputClosedByCaller = closedByCaller;
    std::cout.rdbuf(buffer);
    if (closedByCaller) std::cout.setstate(std::ios::badbit);
}

bool tellLostOutput() {
    std::cout.flush();
    // Every failed write is kept by the buffer (installed before any command runs).
    const int outError = standardOutput ? standardOutput->error() : 0;
    const bool outLost = outError != 0;
    const bool errLost = !std::cerr;
    // How the command ended: a stop signal's summary has said what it left undone.
    const int signal = stopSignal();
    const std::string ended =
        signal == 0 ? "the command went on to its end"
                    : "the command went on until " + stopSignalName(signal) + " stopped it";
    if (outLost && !errLost && !outputClosedByCaller) {
        if (outError == EPIPE)
            std::cerr << "fmr-host: standard output went away while the command wrote to it; "
                      << ended << '\n';
        else
            std::cerr << "fmr-host: cannot write to standard output: " << std::strerror(outError)
                      << "; " << ended << '\n';
    }
    if (errLost && !outLost && !outputClosedByCaller)
        std::cout << "fmr-host: standard error went away while the command wrote to it; " << ended
                  << std::endl;
    return outLost && outError != EPIPE && !outputClosedByCaller;
}

}  // namespace fmrhost
