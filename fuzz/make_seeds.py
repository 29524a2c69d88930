#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/: small inputs that
reach each target's main paths and its known edge cases, so that a short CI
run starts from there rather than from nothing. Run from anywhere; it
rewrites the seeds it knows and leaves other files (regression inputs found
by fuzzing) alone."""

import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SHADERS = os.path.join(HERE, "..", "examples", "shaders")


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def replace_prefix_seeds():
    # One byte of prefix length, the prefix, the text.
    cases = {
        "nested": ("eff1", "vec4 PREFIX(a) = PREFIX(b(c));"),
        "empty_argument": ("eff0", "PREFIX()"),
        "inner_not_rescanned": ("eff3", "PREFIX(f(PREFIX(x)))"),
        "end_of_word": ("eff0", "MYPREFIX(v)"),
        "unclosed": ("eff0", "uniform float PREFIX(a;\nPREFIX(b(c)"),
        "no_macro": ("in0", "vec4 FUNCNAME(vec2 tc) { return INPUT(tc); }"),
        "empty_prefix": ("", "PREFIX(x)PREFIX(y)"),
    }
    for name, (prefix, text) in cases.items():
        write("fuzz_replace_prefix", name, bytes([len(prefix)]) + prefix.encode() + text.encode())


def host_shader_seeds():
    # One byte choosing the number of inputs (1 + byte % 3), the file.
    examples = {"passthrough.frag": 0, "greyscale.frag": 0, "vignette.frag": 0,
                "sharpen.frag": 0, "crossfade.frag": 1}
    for name, inputs_byte in examples.items():
        with open(os.path.join(SHADERS, name), "rb") as f:
            write("fuzz_host_shader", name, bytes([inputs_byte]) + f.read())
    snippets = {
        "three_inputs": (2, "vec4 FUNCNAME(vec2 tc) { return (INPUT1(tc) + INPUT2(tc) + INPUT3(tc)) / 3.0; }\n"),
        "own_macro_and_helper": (0, "#define SCALE 0.5\nfloat PREFIX(half)(float v) { return v * SCALE; }\n"
                                    "#undef SCALE\nvec4 FUNCNAME(vec2 tc) { vec4 c = INPUT(tc);"
                                    " return vec4(PREFIX(half)(c.r), c.gba); }\n"),
        "resolution_and_color": (0, "vec4 FUNCNAME(vec2 tc) { return INPUT(tc * iResolution / iResolution)"
                                    " * PREFIX(color); }\n"),
        "unclosed_prefix": (0, "uniform float PREFIX(strength;\nvec4 FUNCNAME(vec2 tc) { return INPUT(tc); }\n"),
        "syntax_error": (0, "vec4 FUNCNAME(vec2 tc) { return INPUT(tc) }\n"),
        "no_function": (0, "uniform float PREFIX(unused);\n"),
        "empty": (0, ""),
        "not_text": (0, b"\xff\xfe\x00\x80PREFIX(\x00)\n"),
    }
    for name, (inputs_byte, text) in snippets.items():
        if isinstance(text, str):
            text = text.encode()
        write("fuzz_host_shader", name, bytes([inputs_byte]) + text)


def utf8_seeds():
    # Converter: one byte (bit 0 lenient, bits 1-7 target units, 127 = enough).
    enough_strict, enough_lenient = 127 << 1, (127 << 1) | 1
    cases = {
        "ascii": (enough_strict, b"Hello, log\n"),
        "euro": (enough_strict, b"\xe2\x82\xac"),
        "lone_continuation": (enough_lenient, b"ab\x80cd"),
        "surrogate_strict": (enough_strict, b"x\xed\xa0\x80y"),
        "surrogate_lenient": (enough_lenient, b"x\xed\xa0\x80y"),
        "above_unicode": (enough_lenient, b"\xf4\x90\x80\x80z"),
        "overlong": (enough_strict, b"\xc0\x80\xe0\x80\x80\xf0\x80\x80\x80"),
        "truncated": (enough_strict, b"ok\xe2\x82"),
        "five_and_six_byte_leads": (enough_lenient, b"\xf8\x88\x80\x80\x80\xfc\x84\x80\x80\x80\x80"),
        "target_full": (3 << 1, "ä€𝄞abc".encode()),
        "no_target": (0, b"abc"),
        "mixed": (enough_lenient, "Grüße – 𝄞 \u00ff\uffff".encode() + b"\xef\xbf\xbd\x00tail"),
    }
    for name, (control, data) in cases.items():
        write("fuzz_convert_utf8", name, bytes([control]) + data)
    # Bridge: the bytes of the "%s" argument.
    bridge = {
        "ascii_3000": b"A" * 3000,
        "euro": b"\xe2\x82\xac\n",
        "lone_continuation": b"before\x80after",
        "surrogate": b"\xed\xa0\x80",
        "cut_inside_sequence": b"B" * 2046 + b"\xe2\x82\xac",
        "longer_than_buffer": b"C" * 9000,
        "multibyte_long": "é".encode() * 1500,
    }
    for name, data in bridge.items():
        write("fuzz_log_bridge", name, data)


def y4m_seeds():
    def frame(w, h, fill):
        cw, ch = (w + 1) // 2, (h + 1) // 2
        return b"FRAME\n" + bytes([fill]) * (w * h) + bytes([128]) * (2 * cw * ch)

    def deep_frame(w, h, cw, ch, luma, chroma, depth):
        mask = (1 << depth) - 1
        words = [(luma + i) & mask for i in range(w * h)] + [(chroma + i) & mask for i in range(2 * cw * ch)]
        return b"FRAME\n" + b"".join(struct.pack("<H", v) for v in words)

    cases = {
        "one_frame": b"YUV4MPEG2 W2 H2 F25:1 Ip A1:1 C420jpeg\n" + frame(2, 2, 16),
        "odd_size_two_frames": b"YUV4MPEG2 W3 H3 C420mpeg2 XYSCSS=420MPEG2\n" + frame(3, 3, 50)
                               + b"FRAME Ixyz\n" + bytes(9 + 8),
        "no_c_tag": b"YUV4MPEG2 W4 H2 F30000:1001 It\n" + frame(4, 2, 200),
        "truncated_frame": b"YUV4MPEG2 W4 H4 C420\n" + b"FRAME\n" + bytes(10),
        "unsupported_chroma": b"YUV4MPEG2 W2 H2 C444\n" + b"FRAME\n" + bytes(12),
        "bad_size": b"YUV4MPEG2 W0 H99999999999\n",
        "no_frame_tag": b"YUV4MPEG2 W2 H2 C420paldv\nFRAMX\n" + bytes(6),
        "header_only": b"YUV4MPEG2 W16 H16\n",
        # Past 8 bits: little-endian words, the sample in the low bits.
        "deep_420p10_odd": b"YUV4MPEG2 W3 H3 F25:1 Ip A1:1 C420p10 XYSCSS=420P10 XCOLORRANGE=LIMITED\n"
                           + deep_frame(3, 3, 2, 2, 64, 512, 10) * 2,
        "deep_422p12": b"YUV4MPEG2 W2 H1 C422p12 XYSCSS=422P12\n" + deep_frame(2, 1, 1, 1, 4095, 2048, 12),
        "deep_444p16_full": b"YUV4MPEG2 W1 H2 C444p16 XCOLORRANGE=FULL\n" + deep_frame(1, 2, 1, 2, 65535, 32768, 16),
        "deep_mono16": b"YUV4MPEG2 W2 H2 Cmono16\n" + deep_frame(2, 2, 0, 0, 1000, 0, 16),
        "deep_cut_inside_a_word": b"YUV4MPEG2 W2 H2 Cmono10\nFRAME\n" + bytes(7),
    }
    for name, data in cases.items():
        write("fuzz_y4m", name, data)


def png_chunk(kind, payload):
    return (struct.pack(">I", len(payload)) + kind + payload
            + struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))


def png(width, height, depth, color_type, rows, interlace=0, extra=b""):
    ihdr = struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, interlace)
    raw = b"".join(b"\x00" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + extra
            + png_chunk(b"IDAT", zlib.compress(raw)) + png_chunk(b"IEND", b""))


def png_seeds():
    cases = {
        "rgba8_2x2": png(2, 2, 8, 6, [bytes([255, 0, 0, 255, 0, 255, 0, 128]),
                                      bytes([0, 0, 255, 0, 10, 20, 30, 40])]),
        "rgb8_3x1": png(3, 1, 8, 2, [bytes(range(9))]),
        "gray1_8x2": png(8, 2, 1, 0, [b"\xa5", b"\x5a"]),
        "gray_alpha16_1x2": png(1, 2, 16, 4, [b"\x12\x34\xff\xff", b"\xab\xcd\x00\x10"]),
        "rgb16_1x1": png(1, 1, 16, 2, [b"\x01\x02\x03\x04\x05\x06"]),
        "rgba16_2x1": png(2, 1, 16, 6, [b"\xff\xfe\x00\x01\x80\x7f\x12\x34\x00\x00\xff\xff\x01\x00\x00\xff"]),
        "gray16_trns_2x1": png(2, 1, 16, 0, [b"\x12\x34\xab\xcd"], extra=png_chunk(b"tRNS", b"\x12\x34")),
        "palette_trns_4x1": png(4, 1, 2, 3, [b"\x1b"],
                                extra=png_chunk(b"PLTE", bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9]))
                                + png_chunk(b"tRNS", b"\x00\x80")),
        "gray8_trns_2x1": png(2, 1, 8, 0, [b"\x10\x20"], extra=png_chunk(b"tRNS", b"\x00\x10")),
        "interlaced_rgb_3x3": None,
        "truncated_in_idat": png(2, 2, 8, 6, [bytes(8), bytes(8)])[:45],
        "no_iend": png(2, 2, 8, 6, [bytes(8), bytes(8)])[:-12],
        "claims_huge": png(16384, 16384, 8, 6, [bytes(4)]),
        # A zTXt chunk claiming 1.9 GB in a file of 50 bytes: libpng used to
        # allocate and zero-fill that much before finding the file too short.
        "regression_forged_chunk_length": png(4, 1, 2, 3, [b"\x00"])[:33]
                                          + struct.pack(">I", 0x74524E53) + b"zTXt" + b"\x00" * 9,
    }
    # Adam7 of a 3x3 RGB image: passes 1, 4, 6 and 7 hold pixels (2, 3 and 5 are empty).
    def adam7_rows():
        px = lambda x, y: bytes([x * 80, y * 80, 200])
        passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
        data = b""
        for x0, y0, dx, dy in passes:
            for y in range(y0, 3, dy):
                row = b"".join(px(x, y) for x in range(x0, 3, dx))
                if row:
                    data += b"\x00" + row
        return data

    ihdr = struct.pack(">IIBBBBB", 3, 3, 8, 2, 0, 0, 1)
    cases["interlaced_rgb_3x3"] = (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr)
                                   + png_chunk(b"IDAT", zlib.compress(adam7_rows())) + png_chunk(b"IEND", b""))
    for name, data in cases.items():
        write("fuzz_png", name, data)


def host_api_seeds():
    # Width, height (a byte b gives 1 + b % 66 % 64 below 66; 66 to 70 are
    # refused sizes), snippet choice (0 pass-through, 1 parameters, 2 two
    # inputs, 3 broken, 4 unclosed PREFIX(, 5 reads no input, 6 missing
    # file, 7 own text of the next byte's length, 8 no path), then calls:
    # 0/1 create RGBA/Y'CbCr input (w, h), 2 float param (name, value),
    # 3 int param, 4 vec param (kind, name, 4 values), 5 set param (kind,
    # name, 4 values), 6/7 RGBA/Y'CbCr data (index + 1, seed: odd = null),
    # 8 init, 10 frame (0xFF = null output), 13 reference, 14 query (0
    # engine, 1 effect, 2 Y'CbCr extension, 3 engine control, 4 IUnknown),
    # 15 colour (0 input, 1 output, 2 working space; index + 1, transfer + 1,
    # primaries + 1, peak: 0 default, 1 1000, 2 4000, 3 203, 4 10000, 5 -1,
    # 6 10000.5, 7 NaN, 8 infinity),
    # 16 described input (shape: 0xFF null, % 4: 0 short, 1 longer; w, h,
    # matrix, range, subsampling, siting, flags), 17 planes (index + 1, how:
    # two bits of stride choice per plane, 0xFF a null Cb), 18 plane size
    # (index + 1, plane + 1, 0xFF null out), 19 task limit (0 refused, 10 s,
    # 20 s, 60 s, none); 15 the output: then 0 RGBA format (format + 1),
    # 1 Y'CbCr description (bit 0x80 of the sub-byte: the effect's size; then
    # shape, w, h, matrix, range, subsampling, siting, flags, layout + 1), 2
    # planes (how, as for 17), 3 plane size (plane + 1, 0xFF null out).
    # Bytes from 240 are the frames-in-flight calls, one operand each, by
    # (byte - 240) % 5: 0 set the count (count + 1), 1 get (odd: a null
    # pointer), 2 submit RGBA (0xFF null), 3 submit planes (how, as for 17),
    # 4 collect (0xFF null out).
    rgba_16x8, ycbcr_8x8 = [0, 15, 7], [1, 7, 7]
    cases = {
        "passthrough_frame": [15, 7, 0] + rgba_16x8 + [6, 1, 2, 8, 10, 0, 10, 0],
        "odd_sizes_frame": [2, 4, 0, 0, 2, 4, 6, 1, 4, 8, 10, 0],
        "parameters": [7, 7, 1, 0, 7, 7, 2, 0, 3, 3, 1, 5, 4, 0, 2, 1, 1, 1, 1, 4, 1, 3, 3, 3, 3, 3,
                       4, 2, 4, 0, 1, 2, 3, 6, 1, 2, 8, 10, 0, 5, 0, 0, 1, 0, 0, 0, 10, 0],
        "parameter_refusals": [7, 7, 1, 2, 8, 0, 2, 9, 0, 2, 0xBF, 0, 4, 0x80, 2, 0, 0, 0, 0,
                               2, 0xC3, ord("x"), 0, ord("y"), 0, 2, 0, 0, 2, 0, 0, 5, 0x82, 0xBF, 0, 0, 0, 0],
        "twelve_floats": [3, 3, 5] + [0, 3, 3] + sum(([2, 0xC2, ord("f"), ord("a") + i, 0] for i in range(14)), [])
                         + [8, 10, 0],
        "two_inputs_with_ycbcr": [7, 7, 2] + rgba_16x8 + ycbcr_8x8 + [6, 1, 2, 7, 2, 4, 8, 10, 0],
        "ycbcr_odd_and_null": [4, 4, 5, 1, 4, 2, 7, 1, 1, 8, 10, 0, 7, 1, 2, 10, 0],
        "broken_snippet": [7, 7, 3] + rgba_16x8 + [6, 1, 2, 8, 10, 0],
        "unclosed_prefix": [7, 7, 4] + rgba_16x8 + [8, 10, 0],
        "seven_inputs": [3, 3, 5] + [0, 3, 3] * 4 + [1, 3, 3] * 3 + [8, 10, 0],
        "missing_file": [7, 7, 6] + rgba_16x8 + [8, 10, 0],
        "own_text": [7, 7, 7, 31] + list(b"vec4 FUNCNAME(vec2 tc) { return") + rgba_16x8 + [8, 10, 0],
        "no_path": [7, 7, 8],
        "refused_size": [66, 7, 0],
        "order_of_calls": [7, 7, 0, 10, 0, 8] + rgba_16x8 + [10, 0xFF, 8, 8, 0, 3, 3, 6, 2, 2, 6, 0, 2, 10, 0],
        "no_inputs": [7, 7, 0, 8, 10, 0],
        "references": [7, 7, 0, 13, 13, 14, 1, 14, 0, 13, 13, 13, 13, 13, 13] + rgba_16x8 + [8, 13, 10, 0],
        "described_inputs_and_planes": [7, 7, 2]
                                       + [16, 2, 6, 4, 1, 1, 1, 2, 3, 0]      # 7 x 5, BT.709 full 4:2:2 top
                                       + [16, 3, 7, 7, 2, 0, 2, 6, 1]         # 8 x 8, BT.2020 4:2:0 PAL-DV mirrored
                                       + [17, 1, 0b100100, 17, 2, 0, 18, 1, 2, 0, 18, 2, 3, 0]
                                       + [8, 10, 0, 17, 1, 0b11, 17, 1, 0xFF, 18, 9, 1, 0, 18, 1, 1, 0xFF],
        "described_refusals": [7, 7, 0, 16, 0xFF, 16, 0, 3, 3, 0, 0, 0, 0, 0, 16, 2, 3, 3, 3, 0, 0, 0, 0,
                               16, 2, 3, 3, 0, 2, 0, 0, 0, 16, 2, 3, 3, 0, 0, 3, 0, 0, 16, 2, 3, 3, 0, 0, 0, 7, 0,
                               16, 2, 3, 3, 0, 0, 0, 0, 4, 16, 2, 66, 3, 0, 0, 0, 0, 0] + rgba_16x8 + [8, 10, 0],
        "colour": [7, 7, 0] + rgba_16x8 + [20, 0, 1, 2, 4, 2, 20, 1, 0, 3, 4, 0, 20, 2, 2, 0, 0, 0,
                   20, 0, 8, 7, 6, 5, 20, 1, 0, 0, 0, 7]
                   + [6, 1, 2, 8, 10, 0, 20, 0, 1, 1, 1, 0, 10, 0],
        "output_rgba_formats": [7, 7, 0, 15, 0, 3, 15, 0, 5, 15, 0, 0] + [0, 7, 7, 6, 1, 2, 8, 10, 0]
                               + [15, 0, 1, 10, 0],
        "output_ycbcr": [7, 7, 0, 15, 0x81, 3, 7, 7, 1, 0, 2, 1, 0, 2] + [0, 7, 7, 6, 1, 2, 15, 3, 2, 0]
                        + [8, 15, 2, 0b100100, 15, 2, 0, 10, 0, 15, 2, 0b11, 15, 3, 1, 0xFF, 15, 0, 2],
        "output_ycbcr_descriptions": [7, 7, 0, 15, 1, 3, 7, 5, 0, 0, 2, 0, 0, 1]
                                     + [15, 0x81, 0, 7, 7, 0, 0, 2, 0, 0, 1]
                                     + [15, 0x81, 1, 7, 7, 2, 1, 0, 3, 0, 1]
                                     + [15, 0x81, 2, 7, 7, 0, 1, 1, 6, 0, 8]
                                     + [15, 0x81, 5, 7, 7, 1, 0, 2, 4, 0, 6]
                                     + [15, 0x81, 3, 7, 7, 2, 1, 0, 0, 1, 4]
                                     + [15, 2, 0x15, 15, 3, 3, 0] + [1, 7, 7, 8, 15, 2, 0, 15, 2, 0xFF],
        "in_flight_passthrough": [15, 7, 0] + rgba_16x8 + [6, 1, 2, 8, 241, 0, 242, 0, 242, 0, 242, 0, 241, 0,
                                                         244, 0, 244, 0, 244, 0, 241, 1],
        "in_flight_settings": [7, 7, 0] + rgba_16x8 + [6, 1, 2, 240, 4, 240, 0, 240, 5, 8, 242, 0, 240, 2, 242, 0,
                                                       242, 0, 242, 0, 10, 0, 244, 0xFF, 244, 0, 244, 0, 240, 1,
                                                       240, 2, 242, 0, 242, 0, 244, 0, 241, 0],
        "in_flight_before_init_and_release": [7, 7, 0] + rgba_16x8 + [242, 0, 244, 0, 242, 0xFF, 6, 1, 4, 8, 242, 0xFF,
                                                                      243, 0, 242, 0, 9, 242, 0, 6, 1, 6, 242, 0],
        "in_flight_ycbcr": [7, 7, 0, 15, 0x81, 3, 7, 7, 1, 0, 2, 1, 0, 2] + [0, 7, 7, 6, 1, 2]
                           + [8, 243, 0, 243, 0b100100, 243, 0b11, 243, 0xFF, 242, 0, 244, 0, 244, 0, 244, 0,
                              243, 0, 15, 2, 0, 244, 0],
        "task_limits": [7, 7, 0] + rgba_16x8 + [19, 0, 19, 4, 8, 10, 0, 19, 1, 10, 0, 19, 3, 14, 3, 14, 2],
    }
    for name, data in cases.items():
        write("fuzz_host_api", name, bytes(data))


def macro_bound_seeds():
    # The text alone.
    doubling = "#define A0 x\n" + "".join("#define A%d A%d A%d\n" % (i, i - 1, i - 1) for i in range(1, 20))
    cases = {
        "doubling": doubling + "A19\n",
        "function_like": "#define D(x) x x\n#define E(x) D(D(D(x)))\nE(E(E(abc)))\n",
        "conditionals": "#ifdef GL_ES\n#define X 1\n#elif __VERSION__ > 100\n#define X 2\n#else\n#undef X\n#endif\nX\n",
        "rescan_call": "#define D(x) x x\n#define H D\n#define CALL(f, a) f(a)\nH(1) CALL(D, 2)\n",
        "paste": "#define CAT(a, b) a ## b\n#define AB 1\nCAT(A, B)\n",
        "cycle": "#define A B B\n#define B A A\nA B\n",
        "continuation_and_comments": "#define X a /* b\n c */ d \\\n e\n// #define Y\nX\n",
        "deep": "".join("#define L%d L%d\n" % (i, i - 1) for i in range(1, 12)) + "L11\n",
        "example_like": "#define SAT(x) clamp(x, 0.0, 1.0)\nvec4 FUNCNAME(vec2 tc) { return SAT(INPUT(tc)); }\n",
    }
    for name, text in cases.items():
        write("fuzz_macro_bound", name, text)


if __name__ == "__main__":
    host_api_seeds()
    macro_bound_seeds()
    replace_prefix_seeds()
    host_shader_seeds()
    utf8_seeds()
    y4m_seeds()
    png_seeds()
