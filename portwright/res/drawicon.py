#!/usr/bin/env python3
"""Draws portwright.ico: a blue plug on a transparent background, one
32x32 image at 32 bits per pixel (BGRA rows bottom-up, then the AND mask)."""
import struct
import sys

SIZE = 32
BLUE = (0xD9, 0x6F, 0x1E, 0xFF)    # B, G, R, A
DARK = (0x8C, 0x3F, 0x0B, 0xFF)
METAL = (0xC8, 0xC8, 0xC8, 0xFF)
CLEAR = (0, 0, 0, 0)

pixels = [[CLEAR] * SIZE for _ in range(SIZE)]  # [y][x], y = 0 at the top


def fill(x0, y0, x1, y1, colour):
    for y in range(y0, y1):
        for x in range(x0, x1):
            pixels[y][x] = colour


def body(x0, y0, x1, y1):
    """A rectangle with cut corners and a dark outline."""
    for y in range(y0, y1):
        for x in range(x0, x1):
            corner = (x in (x0, x1 - 1)) and (y in (y0, y1 - 1))
            if corner:
                continue
            edge = x in (x0, x1 - 1) or y in (y0, y1 - 1)
            pixels[y][x] = DARK if edge else BLUE


fill(10, 2, 13, 11, METAL)   # prongs
fill(19, 2, 22, 11, METAL)
body(6, 10, 26, 22)          # plug body
body(10, 21, 22, 25)         # strain relief
fill(14, 25, 18, 31, DARK)   # cable
fill(15, 25, 17, 31, BLUE)

xor = b"".join(bytes(pixels[y][x]) for y in reversed(range(SIZE)) for x in range(SIZE))
mask_row_bytes = 4  # 32 bits, already a multiple of 4 bytes
mask = bytearray()
for y in reversed(range(SIZE)):
    bits = 0
    for x in range(SIZE):
        if pixels[y][x][3] == 0:
            bits |= 1 << (31 - x)
    mask += struct.pack(">I", bits)
assert len(mask) == SIZE * mask_row_bytes

header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
image = header + xor + bytes(mask)
icondir = struct.pack("<HHH", 0, 1, 1)
entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
with open(sys.argv[1] if len(sys.argv) > 1 else "portwright.ico", "wb") as f:
    f.write(icondir + entry + image)
