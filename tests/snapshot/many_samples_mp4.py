#!/usr/bin/env python3
"""Writes a small MP4 whose video tracks each claim millions of samples of one byte.

The demuxer builds a sample index for every track while the input opens (24 bytes a sample):
8 tracks of 20 million samples ask for 3.6 GiB from a file of a few KB.
Usage: many_samples_mp4.py OUT [TRACKS] [SAMPLES]
"""
import struct
import sys


def box(kind, *parts):
    payload = b"".join(parts)
    return struct.pack(">I4s", 8 + len(payload), kind) + payload


def full(kind, version_flags, *parts):
    return box(kind, struct.pack(">I", version_flags), *parts)


MATRIX = struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)


def track(track_id, samples, chunk_offset):
    sample_entry = box(
        b"avc1", bytes(6), struct.pack(">HHH", 1, 0, 0), bytes(12),
        struct.pack(">HHIIIH", 64, 64, 0x480000, 0x480000, 0, 1), bytes(32),
        struct.pack(">Hh", 24, -1))
    stbl = box(
        b"stbl",
        full(b"stsd", 0, struct.pack(">I", 1), sample_entry),
        full(b"stts", 0, struct.pack(">III", 1, samples, 1)),
        full(b"stsc", 0, struct.pack(">IIII", 1, 1, samples, 1)),
        full(b"stsz", 0, struct.pack(">II", 1, samples)),
        full(b"stco", 0, struct.pack(">II", 1, chunk_offset)))
    minf = box(
        b"minf", full(b"vmhd", 1, bytes(8)),
        box(b"dinf", full(b"dref", 0, struct.pack(">I", 1), full(b"url ", 1))), stbl)
    mdia = box(
        b"mdia", full(b"mdhd", 0, struct.pack(">IIIIHH", 0, 0, 25, samples, 0x55C4, 0)),
        full(b"hdlr", 0, bytes(4), b"vide", bytes(12), b"\0"), minf)
    tkhd = full(b"tkhd", 3, struct.pack(">IIIII", 0, 0, track_id, 0, samples), bytes(8),
                struct.pack(">hhhH", 0, 0, 0, 0), MATRIX, struct.pack(">II", 64 << 16, 64 << 16))
    return box(b"trak", tkhd, mdia)


def main():
    out = sys.argv[1]
    tracks = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    samples = int(sys.argv[3]) if len(sys.argv) > 3 else 20_000_000
    ftyp = box(b"ftyp", b"isom", struct.pack(">I", 512), b"isomavc1")
    mdat = box(b"mdat", bytes(4096))
    data_offset = len(ftyp) + 8
    mvhd = full(b"mvhd", 0, struct.pack(">IIII", 0, 0, 1000, 1000), struct.pack(">IH", 0x10000, 0x100),
                bytes(10), MATRIX, bytes(24), struct.pack(">I", tracks + 1))
    moov = box(b"moov", mvhd, *(track(i + 1, samples, data_offset) for i in range(tracks)))
    with open(out, "wb") as f:
        f.write(ftyp + mdat + moov)


if __name__ == "__main__":
    main()
