"""Copies a Matroska stream from stdin to stdout with every Cluster's size marked unknown (its
size field's bits all ones, same length), as live recorders write them. The Clusters are found
by walking the Segment's top-level elements, so no payload byte is mistaken for one."""
import sys

CLUSTER = b"\x1f\x43\xb6\x75"


def vint(data, at):
    """Length and value of the EBML variable-size integer at data[at]."""
    first = data[at]
    length = 1
    while length <= 8 and not first & (0x80 >> (length - 1)):
        length += 1
    value = first & (0xFF >> length)
    for b in data[at + 1:at + length]:
        value = value << 8 | b
    return length, value


def main():
    data = bytearray(sys.stdin.buffer.read())
    at = 0
    while at < len(data):
        id_len, _ = vint(data, at)
        element = bytes(data[at:at + id_len])
        size_len, size = vint(data, at + id_len)
        body = at + id_len + size_len
        if element == b"\x18\x53\x80\x67":  # Segment: walk its children
            at = body
            continue
        if element == CLUSTER:
            data[at + id_len] = 0xFF >> (size_len - 1) if size_len < 8 else 0x01
            for i in range(1, size_len):
                data[at + id_len + i] = 0xFF
        at = body + size
    sys.stdout.buffer.write(data)


main()
