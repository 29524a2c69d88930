#include "writers.h"

#include "coding.h"
#include "cpu_ycbcr.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace qelfx {

bool FrameWriter::prepare(const OutputPlan&, Rendering* rendering, std::string*)
{
    *rendering = Rendering();
    return true;
}

bool FrameWriter::frame16(const Rgba64Image&, long, std::string* error)
{
    *error = "this output takes frames of 8 bits a channel";
    return false;
}

bool FrameWriter::planes(const Y4mFrame&, long, std::string* error)
{
    *error = "this output takes RGBA frames, not Y'CbCr planes";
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
    bool prepare(const OutputPlan&, Rendering* rendering, std::string*) override
    {
        *rendering = Rendering();
        rendering->kind = Rendering::RGBA16;
        return true;
    }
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
// size, 4:2:0): its depth, subsampling and coding unless the options say
// otherwise, with alpha when it had alpha and the output is 8-bit 4:4:4 (no
// other tag carries it). The planes are the effect's own encode; the CPU
// encoder serves where the effect renders RGBA instead: a stream with
// alpha, or an effect that cannot render the 8-bit planes.
class Y4mWriter : public StreamWriter {
public:
    bool prepare(const OutputPlan& plan, Rendering* rendering, std::string* error) override;
    bool begin(const OutputPlan& plan, std::string* error) override;
    bool frame(const RgbaImage& image, long index, std::string* error) override;
    bool planes(const Y4mFrame& frame, long index, std::string* error) override;

private:
    Y4mHeader header_;
    Coding coding_ = {};
    Y4mFrame frame_;
};

Y4mSubsampling subsampling_named(const std::string& chroma, Y4mSubsampling otherwise)
{
    return chroma == "420"   ? Y4mSubsampling::S420
           : chroma == "422" ? Y4mSubsampling::S422
           : chroma == "444" ? Y4mSubsampling::S444
           : chroma == "mono" ? Y4mSubsampling::MONO
                              : otherwise;
}

bool Y4mWriter::prepare(const OutputPlan& plan, Rendering* rendering, std::string*)
{
    header_.frame_rate_num = 25;
    header_.frame_rate_den = 1;
    header_.interlacing = 'p';
    header_.aspect_num = 1;
    header_.aspect_den = 1;
    // Without a stream, a deep picture keeps its 16 bits.
    header_.bit_depth = plan.deep_input ? 16 : 8;
    coding_ = coding_for(plan.matrix, plan.range, plan.width, plan.height, Y4mRange::UNSTATED);
    if (plan.first_stream) {
        const Y4mHeader& h = *plan.first_stream;
        header_ = h;
        coding_ = coding_for(plan.matrix, plan.range, h.width, h.height, h.range);
    }
    header_.bit_depth = plan.depth > 0 ? plan.depth : header_.bit_depth;
    header_.subsampling = subsampling_named(plan.chroma, header_.subsampling);
    header_.alpha = header_.alpha && header_.bit_depth == 8 && header_.subsampling == Y4mSubsampling::S444;
    header_.width = plan.width;
    header_.height = plan.height;
    header_.range = coding_.full_range ? Y4mRange::FULL : Y4mRange::LIMITED;
    // Encoded at the siting the written tag tells a reader.
    header_.siting = written_y4m_siting(header_);
    *rendering = Rendering();
    if (header_.alpha) {
        return true; // RGBA with its alpha, encoded here
    }
    rendering->kind = Rendering::YCBCR;
    rendering->ycbcr = describe_stream(header_, coding_);
    rendering->mono = header_.subsampling == Y4mSubsampling::MONO;
    rendering->rgba_fallback = header_.bit_depth == 8;
    return true;
}

bool Y4mWriter::begin(const OutputPlan& plan, std::string* error)
{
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
    if (header_.bit_depth != 8) {
        *error = "a YUV4MPEG2 stream of " + std::to_string(header_.bit_depth) + " bits takes Y'CbCr planes";
        return false;
    }
    encode_y4m_frame(image.pixels.data(), header_, coding_.matrix, coding_.full_range, &frame_);
    return flushed(write_y4m_frame(stream_, header_, frame_), error);
}

bool Y4mWriter::planes(const Y4mFrame& frame, long, std::string* error)
{
    return flushed(write_y4m_frame(stream_, header_, frame), error);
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
        return take(index, error) && written(write(file_name(index), image, error), error);
    }
    bool commit(std::string*) override { return true; }
    void abort() override {}

protected:
    // Whether frame index has a name of its own; false with the message.
    bool take(long index, std::string* error) const
    {
        if (index > 0 && !plan_.name.numbered) {
            *error = "output " + plan_.target + " holds one image, but a second frame came (" + plan_.target +
                     " keeps the first): use a numbered name such as out-%04d.png, a .y4m output, or -o - for "
                     "raw frames";
            return false;
        }
        return true;
    }
    std::string file_name(long index) const { return plan_.name.for_frame(plan_.first_number + index); }
    static bool written(bool ok, std::string* error)
    {
        if (!ok) {
            *error = "cannot write " + *error;
        }
        return ok;
    }
    // False with a reason naming the path.
    virtual bool write(const std::string& path, const RgbaImage& image, std::string* error) = 0;
    OutputPlan plan_;
};

// 16-bit when an input carries more than 8 bits, the output is HDR (PQ,
// HLG or linear light: 8 bits band visibly over their range and would lose
// a 10-bit source's steps), or --depth 16 says so; --depth 8 keeps 8.
class PngWriter : public ImageWriter {
    static bool hdr(const OutputPlan& plan)
    {
        const uint8_t t = plan.cicp.transfer;
        return plan.cicp_given && (t == 16 || t == 18 || t == 8);
    }
    bool prepare(const OutputPlan& plan, Rendering* rendering, std::string*) override
    {
        *rendering = Rendering();
        const bool deep = plan.depth == 16 || (plan.depth == 0 && (plan.deep_input || hdr(plan)));
        rendering->kind = deep ? Rendering::RGBA16 : Rendering::RGBA8;
        return true;
    }
    bool frame16(const Rgba64Image& image, long index, std::string* error) override
    {
        return take(index, error) && written(write_image(file_name(index), image, error), error);
    }
    bool write(const std::string& path, const RgbaImage& image, std::string* error) override
    {
        return write_image(path, image, error);
    }
    // Either depth, with the cICP chunk when the output's colour has one.
    template <class Image>
    bool write_image(const std::string& path, const Image& image, std::string* error)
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
