// What an input tells the chain about the precision of its samples, and
// what the chain tells it back about its output, so that finalisation can
// choose the intermediates' format for the whole chain and an input can
// clip decoded colour only where the picture ends in 8-bit RGBA. The chain
// finds it on an input with dynamic_cast; an input without it counts as
// 8-bit and is told nothing.
#ifndef KELVO_INPUT_PRECISION_H
#define KELVO_INPUT_PRECISION_H

namespace kelvo {

class InputPrecision {
public:
    virtual ~InputPrecision() = default;

    // True when the samples hold more than half-float intermediates keep:
    // integer codes of more than 10 bits, or single-precision floats. Asked
    // at finalisation.
    virtual bool needs_float_intermediates() const = 0;

    // Told at finalisation, before any program is assembled: true when the
    // chain ends in 8-bit RGBA, where values outside 0..1 cannot survive
    // anyway and an input may clip them as an 8-bit picture of it would.
    virtual void inform_output_is_8bit(bool output_is_8bit) = 0;
};

} // namespace kelvo

#endif
