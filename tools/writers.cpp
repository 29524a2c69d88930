#include "writers.h"

#include "coding.h"
#include "cpu_ycbcr.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace qelfx {

bool FrameWriter::frame16(const Rgba64Image&, long, std::string* error)
{
    *error = "this output takes frames of 8 bits a channel";
    return false;
}

namespace {

bool write_all(FILE* stream, const void* data, size_t size)
{
    // An empty plane (no alpha, Cmono's chroma) may have no storage at all.
    return size == 0 || fwrite(data, 1, size, stream) == size;
}

// One stream for every frame: standard output, or a file written under a
// temporary name until commit.
class StreamWriter : public FrameWriter {
public:
    bool commit(std::string* error) override
    {
        if (stream_ == stdout || file_.commit(error)) {
            return true;
        }
        *error = "cannot write " + *error;
        return false;
    }
    void abort() override { file_.discard(); }

protected:
    bool open_stream(const OutputPlan& plan, std::string* error)
    {
        if (plan.name.raw_stdout) {
            stream_ = stdout;
            target_ = "standard output";
            return true;
        }
        if (!file_.open(plan.target, error, plan.force)) {
            return false;
        }
        stream_ = file_.stream();
        target_ = plan.target;
        return true;
    }
    // Every part, then the flush that hands a pipe its frame.
    bool write(std::initializer_list<std::pair<const void*, size_t>> parts, std::string* error)
    {
        bool ok = true;
        for (const auto& part : parts) {
            ok = ok && write_all(stream_, part.first, part.second);
        }
        return flushed(ok, error);
    }
    // After a frame's writes (written: they all succeeded): the flush.
    bool flushed(bool written, std::string* error)
    {
        if (written && (stream_ != stdout || fflush(stdout) == 0)) {
            return true;
        }
        *error = "cannot write " + target_ + ": " + strerror(errno);
        return false;
    }

    AtomicFile file_;
    FILE* stream_ = nullptr;
    std::string target_; // for messages
};

// RGBA frames one after another.
class RawWriter : public StreamWriter {
public:
    bool begin(const OutputPlan& plan, std::string* error) override { return open_stream(plan, error); }
    bool frame(const RgbaImage& image, long, std::string* error) override
    {
        return write({ { image.pixels.data(), image.pixels.size() } }, error);
    }
};

// 16-bit RGBA frames one after another, each word little-endian whatever
// the host's order.
class Rgba64Writer : public StreamWriter {
public:
    bool begin(const OutputPlan& plan, std::string* error) override { return open_stream(plan, error); }
    bool frame(const RgbaImage&, long, std::string* error) override
    {
        *error = "rgba64le output takes frames of 16 bits a channel; 8-bit frames are not widened";
        return false;
    }
    bool frame16(const Rgba64Image& image, long, std::string* error) override
    {
        bytes_.resize(image.pixels.size() * 2);
        for (size_t i = 0; i < image.pixels.size(); ++i) {
            bytes_[2 * i] = uint8_t(image.pixels[i]);
            bytes_[2 * i + 1] = uint8_t(image.pixels[i] >> 8);
        }
        return write({ { bytes_.data(), bytes_.size() } }, error);
    }

private:
    std::vector<uint8_t> bytes_; // kept, so that a steady run allocates once
};

// One stream with the header of the first stream input (or of the output
// size), 4:2:0 unless that stream was 4:4:4 or 4:2:2, with alpha when it had
// alpha.
class Y4mWriter : public StreamWriter {
public:
    bool begin(const OutputPlan& plan, std::string* error) override;
    bool frame(const RgbaImage& image, long index, std::string* error) override;

private:
    Y4mHeader header_;
    Coding coding_ = {};
    Y4mFrame frame_;
};

bool Y4mWriter::begin(const OutputPlan& plan, std::string* error)
{
    header_.frame_rate_num = 25;
    header_.frame_rate_den = 1;
    header_.interlacing = 'p';
    header_.aspect_num = 1;
    header_.aspect_den = 1;
    coding_ = coding_for(plan.matrix, plan.range, plan.width, plan.height, Y4mRange::UNSTATED);
    if (plan.first_stream) {
        const Y4mHeader& h = *plan.first_stream;
        header_ = h;
        if (h.subsampling == Y4mSubsampling::MONO) {
            header_.subsampling = Y4mSubsampling::S420;
            header_.siting = Y4mSiting::CENTER;
        }
        coding_ = coding_for(plan.matrix, plan.range, h.width, h.height, h.range);
    }
    header_.bit_depth = 8; // encoded from 8-bit RGBA
    header_.width = plan.width;
    header_.height = plan.height;
    header_.range = coding_.full_range ? Y4mRange::FULL : Y4mRange::LIMITED;
    if (!open_stream(plan, error)) {
        return false;
    }
    const std::string line = format_y4m_header(header_);
    if (!write_all(stream_, line.data(), line.size())) {
        *error = "cannot write " + (stream_ == stdout ? std::string("to standard output") : target_) + ": " +
                 strerror(errno);
        return false;
    }
    return true;
}

bool Y4mWriter::frame(const RgbaImage& image, long, std::string* error)
{
    encode_y4m_frame(image.pixels.data(), header_, coding_.matrix, coding_.full_range, &frame_);
    return flushed(write_y4m_frame(stream_, header_, frame_), error);
}

// An image file per frame, each written whole under its own name.
class ImageWriter : public FrameWriter {
public:
    bool begin(const OutputPlan& plan, std::string*) override
    {
        plan_ = plan;
        return true;
    }
    bool frame(const RgbaImage& image, long index, std::string* error) override
    {
        if (index > 0 && !plan_.name.numbered) {
            *error = "output " + plan_.target + " holds one image, but a second frame came (" + plan_.target +
                     " keeps the first): use a numbered name such as out-%04d.png, a .y4m output, or -o - for "
                     "raw frames";
            return false;
        }
        if (write(plan_.name.for_frame(plan_.first_number + index), image, error)) {
            return true;
        }
        *error = "cannot write " + *error;
        return false;
    }
    bool commit(std::string*) override { return true; }
    void abort() override {}

protected:
    // False with a reason naming the path.
    virtual bool write(const std::string& path, const RgbaImage& image, std::string* error) = 0;
    OutputPlan plan_;
};

class PngWriter : public ImageWriter {
    bool write(const std::string& path, const RgbaImage& image, std::string* error) override
    {
        if (!plan_.cicp_given) {
            return write_png_file(path, image, error, plan_.force);
        }
        std::vector<uint8_t> png;
        if (!encode_png(image, &png, error) || !add_png_cicp(&png, plan_.cicp)) {
            *error = path + ": " + *error;
            return false;
        }
        return write_file_atomically(path, png, error, plan_.force);
    }
};

class JpegWriter : public ImageWriter {
    bool write(const std::string& path, const RgbaImage& image, std::string* error) override
    {
        if (encode_jpeg(image, plan_.quality, &encoded_, error) && write_file_atomically(path, encoded_, error, plan_.force)) {
            return true;
        }
        if (error->compare(0, path.size(), path) != 0) {
            *error = path + ": " + *error;
        }
        return false;
    }
    std::vector<uint8_t> encoded_;
};

template <class Writer>
std::unique_ptr<FrameWriter> make()
{
    return std::unique_ptr<FrameWriter>(new Writer);
}

} // namespace

std::unique_ptr<FrameWriter> make_png_writer()
{
    return make<PngWriter>();
}

std::unique_ptr<FrameWriter> make_jpeg_writer()
{
    return make<JpegWriter>();
}

std::unique_ptr<FrameWriter> make_y4m_writer()
{
    return make<Y4mWriter>();
}

std::unique_ptr<FrameWriter> make_raw_writer()
{
    return make<RawWriter>();
}

std::unique_ptr<FrameWriter> make_rgba64le_writer()
{
    return make<Rgba64Writer>();
}

} // namespace qelfx
