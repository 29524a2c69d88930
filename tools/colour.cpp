/*
 * Carries transfer curves and primaries between the command line, the cICP chunk of PNG files and
 * the effect. Options are parsed first; input_colours() then fills their gaps from each input
 * file, and apply_colour() hands the result to the effect. For the output, output_cicp() decides
 * whether a label is needed and add_png_cicp() writes it into finished PNG bytes. A negative
 * transfer or primaries means "not stated" throughout, and 0 is the default, SDR or 709.
 */
#include "colour.h"

#include "QelOpenGLEffectColour.h"

#include "image_io.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace qelfx {

namespace {

// The index is the QEL transfer value that the parser stores, so the order must match
// kCicpTransfer.
const char* const kTransferNames[] = { "sdr", "pq", "hlg", "linear" };

const uint8_t kPngSignature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };

// H.273 code points by QEL value.
const uint8_t kCicpTransfer[] = { 13, 16, 18, 8 };
// Searched backwards by colour_of(), so the entries must stay distinct for a colour to survive the
// round trip.
const uint8_t kCicpPrimaries[] = { 1, 6, 5, 9 };

// Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more would
// overflow at << 24. Going by bytes also frees p from alignment.
uint32_t read_be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

} // namespace

// Returns 1 when the option was taken, 0 when the name is not a colour option, so that the caller
// can try it elsewhere, and -1 with *error set for a bad value, which leaves *options as it was.
int parse_colour_option(const std::string& name, const std::string& value, ColourOptions* options,
                        std::string* error)
{
    if (name == "--transfer" || name == "--out-transfer") {
        for (int i = 0; i < 4; ++i) {
            if (value == kTransferNames[i]) {
                (name == "--transfer" ? options->transfer : options->out_transfer) = i;
                return 1;
            }
        }
        *error = name + " \"" + value + "\": expected sdr, pq, hlg or linear";
        return -1;
    }
    if (name == "--primaries" || name == "--out-primaries") {
        int primaries = -1;
        if (value == "709") {
            primaries = QEL_PRIMARIES_709;
        } else if (value == "601") {
            primaries = QEL_PRIMARIES_601_625;
        } else if (value == "601-525") {
            primaries = QEL_PRIMARIES_601_525;
        } else if (value == "2020") {
            primaries = QEL_PRIMARIES_2020;
        } else {
            *error = name + " \"" + value + "\": expected 709, 601, 601-525 or 2020";
            return -1;
        }
        (name == "--primaries" ? options->primaries : options->out_primaries) = primaries;
        return 1;
    }
    if (name == "--peak") {
        char* end = nullptr;
        const double peak = strtod(value.c_str(), &end);
        // The range test is negated as a whole because strtod() accepts "nan", which fails both
        // comparisons and so is refused. Trailing text is refused too: "400nits" stops at the n.
        if (value.empty() || *end != '\0' || !(peak > 0.0 && peak <= 10000.0)) {
            *error = "--peak \"" + value + "\": expected cd/m^2 above 0, at most 10000";
            return -1;
        }
        options->peak = float(peak);
        return 1;
    }
    return 0;
}

bool cicp_of(int transfer, int primaries, Cicp* cicp)
{
    // Guards the table lookups below; *cicp is untouched on false.
    if (transfer < 0 || transfer > 3 || primaries < 0 || primaries > 3) {
        return false;
    }
    cicp->transfer = kCicpTransfer[transfer];
    cicp->primaries = kCicpPrimaries[primaries];
    // PNG samples are RGB, hence the identity matrix and full range.
    cicp->matrix = 0;
    cicp->full_range = 1;
    return true;
}

// Writes both results or neither: one unknown code, or a matrix other than 0, leaves the caller's
// values alone, which input_colours() relies on. Transfer 16 with primaries 9 gives 1 (pq) and 3.
// The range flag is not consulted.
bool colour_of(const Cicp& cicp, int* transfer, int* primaries)
{
    int t = -1, p = -1;
    for (int i = 0; i < 4; ++i) {
        if (cicp.transfer == kCicpTransfer[i]) {
            t = i;
        }
        if (cicp.primaries == kCicpPrimaries[i]) {
            p = i;
        }
    }
    // BT.709, BT.601 and BT.2020's SDR curves (1, 6, 14, 15) read as SDR:
    // the effect's SDR curve is the nearest it has.
    if (t < 0 && (cicp.transfer == 1 || cicp.transfer == 6 || cicp.transfer == 14 || cicp.transfer == 15)) {
        t = QEL_TRANSFER_SDR;
    }
    if (t < 0 || p < 0 || cicp.matrix != 0) {
        return false;
    }
    *transfer = t;
    *primaries = p;
    return true;
}

// Walks the chunks from the signature on, without checking their CRCs. *cicp is written only when
// true is returned.
bool find_png_cicp(const uint8_t* png, size_t size, Cicp* cicp)
{
    if (size < 8 || memcmp(png, kPngSignature, 8) != 0) {
        return false;
    }
    size_t at = 8;
    // 12 is a chunk's fixed part: length, type and CRC. at never passes size, so the unsigned
    // subtraction cannot wrap.
    while (size - at >= 12) {
        const uint32_t length = read_be32(png + at);
        // Compared by subtraction, as adding a huge length to at could overflow where size_t is 32
        // bits.
        if (length > size - at - 12) {
            return false;
        }
        const uint8_t* type = png + at + 4;
        // A cICP chunk has to precede the image data, so the search can end here.
        if (memcmp(type, "IDAT", 4) == 0 || memcmp(type, "IEND", 4) == 0) {
            return false;
        }
        if (memcmp(type, "cICP", 4) == 0 && length == 4) {
            const uint8_t* data = type + 4;
            cicp->primaries = data[0];
            cicp->transfer = data[1];
            cicp->matrix = data[2];
            cicp->full_range = data[3];
            return true;
        }
        // An IHDR at 8 with 13 data bytes leads to 33, the next chunk's length field.
        at += 12 + size_t(length);
    }
    return false;
}

// Puts the chunk at offset 33, directly after IHDR and so ahead of the image data. The insertion
// may reallocate, so pointers into *png do not outlive the call.
bool add_png_cicp(std::vector<uint8_t>* png, const Cicp& cicp)
{
    // Signature, then IHDR: 4 length, 4 type, 13 data, 4 CRC.
    const size_t after_ihdr = 8 + 25;
    if (png->size() < after_ihdr || memcmp(png->data(), kPngSignature, 8) != 0 ||
        memcmp(png->data() + 12, "IHDR", 4) != 0) {
        return false;
    }
    uint8_t chunk[16];
    put_be32(chunk, 4);
    memcpy(chunk + 4, "cICP", 4);
    chunk[8] = cicp.primaries;
    chunk[9] = cicp.transfer;
    chunk[10] = cicp.matrix;
    chunk[11] = cicp.full_range;
    // The CRC covers type and data but not the length: 8 bytes from offset 4.
    put_be32(chunk + 12, uint32_t(crc32(crc32(0L, Z_NULL, 0), chunk + 4, 8)));
    png->insert(png->begin() + after_ihdr, chunk, chunk + sizeof(chunk));
    return true;
}

// inputs must be in the effect's own input order, since the index is passed on as the input
// number.
bool apply_colour(IOpenGLEffect* effect, const ColourOptions& options, const std::vector<InputColour>& inputs,
                  std::string* error)
{
    bool any = options.out_transfer > 0 || options.out_primaries > 0;
    for (const InputColour& input : inputs) {
        any = any || input.transfer > 0 || input.primaries > 0;
    }
    // With nothing but defaults the effect is not touched, so a library without the extension
    // still serves plain SDR work. A peak alone does not count as a colour.
    if (!any) {
        return true;
    }
    IOpenGLEffectColour* colour = nullptr;
    if (effect->QueryInterface(IID_IOpenGLEffectColour, reinterpret_cast<void**>(&colour)) != 0 || !colour) {
        *error = "the library has no colour extension";
        return false;
    }
    bool ok = true;
    // Stops at the first refusal, so *error names that input, counted from 1.
    for (size_t i = 0; ok && i < inputs.size(); ++i) {
        const int transfer = inputs[i].transfer < 0 ? QEL_TRANSFER_SDR : inputs[i].transfer;
        const int primaries = inputs[i].primaries < 0 ? QEL_PRIMARIES_709 : inputs[i].primaries;
        if (colour->SetInputColour(static_cast<int>(i), transfer, primaries, options.peak) != 0) {
            *error = "input " + std::to_string(i + 1) + ": the effect refused its colour";
            ok = false;
        }
    }
    if (ok) {
        const int transfer = options.out_transfer < 0 ? QEL_TRANSFER_SDR : options.out_transfer;
        const int primaries = options.out_primaries < 0 ? QEL_PRIMARIES_709 : options.out_primaries;
        // An HLG output is encoded at the display peak the inputs state.
        if (colour->SetOutputColour(transfer, primaries, options.peak) != 0) {
            *error = "the effect refused the output's colour";
            ok = false;
        }
    }
    // Gives back the reference QueryInterface() took, after a refusal as well.
    colour->Release();
    return ok;
}

std::vector<InputColour> input_colours(const ColourOptions& options, const std::vector<std::string>& paths)
{
    std::vector<InputColour> colours(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        InputColour& colour = colours[i];
        struct stat st;
        // The file is read only if an option leaves something open. Reading a FIFO here would use
        // up the data meant for the decoder, so only regular files are looked into.
        if ((options.transfer < 0 || options.primaries < 0) && stat(paths[i].c_str(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            std::vector<uint8_t> bytes;
            std::string ignored;
            Cicp cicp;
            if (read_whole_file(paths[i], &bytes, &ignored) && find_png_cicp(bytes.data(), bytes.size(), &cicp)) {
                colour_of(cicp, &colour.transfer, &colour.primaries);
            }
        }
        // Each option overrides its own half: --transfer pq on a file marked linear and 2020 gives
        // pq with 2020.
        if (options.transfer >= 0) {
            colour.transfer = options.transfer;
        }
        if (options.primaries >= 0) {
            colour.primaries = options.primaries;
        }
    }
    return colours;
}

// False means no chunk is to be written, as for plain SDR in 709. If just one half is stated the
// other becomes 0: primaries 3 alone yields transfer code 13 with primaries code 9.
bool output_cicp(const ColourOptions& options, Cicp* cicp)
{
    if (options.out_transfer <= 0 && options.out_primaries <= 0) {
        return false;
    }
    return cicp_of(options.out_transfer < 0 ? 0 : options.out_transfer,
                   options.out_primaries < 0 ? 0 : options.out_primaries, cicp);
}

} // namespace qelfx
