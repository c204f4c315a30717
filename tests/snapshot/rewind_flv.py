"""Copies an FLV file with the timestamps of its video tags in [FROM, UNTIL) ms set back by BACK
ms, as a splice inside a GOP leaves them: the stream's times go back and on again, its frames
untouched. Usage: rewind_flv.py IN OUT FROM UNTIL BACK"""
import struct
import sys


def main():
    source, target, start, until, back = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])
    data = bytearray(open(source, "rb").read())
    at = struct.unpack(">I", data[5:9])[0] + 4  # past the header and the first tag size
    while at + 11 <= len(data):
        kind = data[at] & 0x1F
        size = int.from_bytes(data[at + 1:at + 4], "big")
        ts = int.from_bytes(data[at + 4:at + 7], "big") | data[at + 7] << 24
        if kind == 9 and start <= ts < until:
            ts -= back
            data[at + 4:at + 7] = (ts & 0xFFFFFF).to_bytes(3, "big")
            data[at + 7] = ts >> 24
        at += 11 + size + 4
    open(target, "wb").write(data)


main()
