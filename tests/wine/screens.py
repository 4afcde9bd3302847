#!/usr/bin/env python3
"""Compares two screenshots of the program's 672 x 416 client area, as raw RGB files.

Usage: screens.py FONTS_BIN LINUX_RGB WINE_RGB [LINUX_FOLDER WINDOWS_FOLDER]

Without the folders, every pixel must be the same. With them, the two programs wrote the same
text but for the name of the folder each worked in, which Linux writes as LINUX_FOLDER and
Windows as WINDOWS_FOLDER (of the same length, so that the lines wrap alike): a character cell
may then differ only where both read as text and the characters are those of the two folder names
at the same place of a name, which may be hidden in part (the sector map is drawn over the text);
every other pixel must be the same. Exits 1 naming the first cell that breaks this.
"""
import sys

W, H = 672, 416
COLUMNS, ROWS = 40, 24
BG = (0x1C, 0x71, 0xC6)
FG = (0xC3, 0xE9, 0xFF)


def load(path):
    data = open(path, "rb").read()
    if len(data) != W * H * 3:
        sys.exit(f"{path}: {len(data)} bytes, not a {W}x{H} RGB image")
    return data


def cell(img, column, row):
    """The 16 x 16 pixels of a character cell of the screen, which sits at 16, 16."""
    out = []
    for y in range(16):
        i = ((16 + 16 * row + y) * W + 16 + 16 * column) * 3
        out.append(img[i:i + 48])
    return b"".join(out)


def glyphs(font):
    """Each character the screen can show, by the pixels of its cell (plain and inverse)."""
    table = {}
    for ch in map(chr, range(32, 127)):
        c = ord(ch)
        code = c + 64 if c < 32 else c - 32 if c < 96 else c
        for fg, bg in ((FG, BG), (BG, FG)):
            pixels = bytearray()
            for py in range(16):
                bits = font[8 * code + py // 2]
                for px in range(16):
                    pixels += bytes(fg if bits & (0x80 >> (px // 2)) else bg)
            table.setdefault(bytes(pixels), ch)
    return table


def text(img, table):
    """The screen as 40 x 24 characters, row after row; None where a cell is not a character."""
    return [table.get(cell(img, i % COLUMNS, i // COLUMNS)) for i in range(COLUMNS * ROWS)]


def name_at(linux, wine, i, ours, theirs):
    """Whether cell i lies in a folder name, written ours on Linux and theirs on Windows."""
    n = len(ours)
    for start in range(max(0, i - n + 1), i + 1):
        if start + n > len(linux):
            break
        if all((linux[start + k] is None or linux[start + k] == ours[k]) and
               (wine[start + k] is None or wine[start + k] == theirs[k]) for k in range(n)):
            return True
    return False


def main():
    font_path, linux_path, wine_path = sys.argv[1:4]
    folders = sys.argv[4:6]
    font = open(font_path, "rb").read()
    a, b = load(linux_path), load(wine_path)
    if a == b:
        return
    differing = [(x, y) for y in range(H) for x in range(W)
                 if a[(y * W + x) * 3:(y * W + x) * 3 + 3] != b[(y * W + x) * 3:(y * W + x) * 3 + 3]]
    if not folders:
        x, y = differing[0]
        sys.exit(f"{len(differing)} pixels differ, the first at {x},{y}")
    ours, theirs = folders
    if len(ours) != len(theirs):
        sys.exit("the folder names must be of the same length")
    table = glyphs(font)
    linux, wine = text(a, table), text(b, table)
    cells = sorted({((y - 16) // 16, (x - 16) // 16) for x, y in differing})
    for row, column in cells:
        if not (0 <= row < ROWS and 0 <= column < COLUMNS):
            sys.exit(f"pixels outside the screen differ (cell {column},{row})")
        i = row * COLUMNS + column
        if linux[i] is None or wine[i] is None:
            sys.exit(f"cell {column},{row} differs and is no character on both")
        if not name_at(linux, wine, i, ours, theirs):
            sys.exit(f"cell {column},{row} reads '{linux[i]}' and '{wine[i]}', not the folder's name")
    print(f"{len(cells)} cells differ, each in the folder's name")


main()
