#!/usr/bin/env python3
"""Writes TOTAL bytes of numbered lines to standard output as fast as it can, for the window
tests of output that outruns the page. It logs to LOG, after each block it wrote, the time
(ms since the epoch) and the bytes written so far, and at the end "crc32 N" of everything it
wrote; on a terminal it writes in raw mode, so that the page sees exactly these bytes.

    flood_writer.py TOTAL LOG
"""
import os
import sys
import termios
import time
import tty
import zlib

BLOCK = 64 * 1024
LINE = 128


def block(index):
    """The block's lines: its number and the line's, padded to LINE bytes; a line feed ends each."""
    lines = []
    for n in range(BLOCK // LINE):
        head = f"{index:08d}:{n:04d} "
        lines.append(head + "abcdefghijklmnopqrstuvwxyz0123456789"[(index + n) % 36] * (LINE - len(head) - 1) + "\n")
    return "".join(lines).encode()


def main():
    total, log_path = int(sys.argv[1]), sys.argv[2]
    if os.isatty(1):
        tty.setraw(1, termios.TCSANOW)
    crc, written, index = 0, 0, 0
    with open(log_path, "w", buffering=1) as log:
        while written < total:
            data = block(index)[: total - written]
            view = memoryview(data)
            while view:
                view = view[os.write(1, view):]
            crc = zlib.crc32(data, crc)
            written += len(data)
            index += 1
            log.write(f"{time.time() * 1000:.0f} {written}\n")
        log.write(f"crc32 {crc}\n")


if __name__ == "__main__":
    main()
